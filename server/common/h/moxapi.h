// Cluster API wire protocol: the 76-byte message header, the request and reply codes, the
// request records and the reply/information records that travel behind the header.
//
// Every layout here is the exact wire layout; offsets and sizes are pinned by static_assert.
// Integers travel big-endian except the fields the converters leave in sender order (see
// apiconv.h); this header only describes bytes, never converts them.
#pragma once

#include <cstddef>
#include <cstdint>

#define MOXAPI_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)
#define MOXAPI_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")

// ---------------------------------------------------------------- header

#define MOXAPI_MAGIC "mox"
#define MOXAPI_VERSION "1.0"
#define MOXAPI_HDR_SIZE 76

struct API_CLS_INFO {
    char type[16];
    char reserve[16];
};
MOXAPI_SIZE(API_CLS_INFO, 32);

struct MOXAPI_HDR {
    char magicwd[8];
    char version[16];
    API_CLS_INFO clsinfo;
    int32_t code;
    int32_t seq;
    int32_t status;
    uint32_t allsize;
    uint32_t size;
};
MOXAPI_SIZE(MOXAPI_HDR, 76);
// A request between servers proves that root sent it (cs_proof.h) in fields no receiver
// reads: the proof's head in `clsinfo.reserve`, its tag over `version`.
#define MOXAPI_PROOF_PROTOCOL "apisv"
#define MOXAPI_PROOF_HEAD_AT 40
#define MOXAPI_PROOF_TAG_AT 8
MOXAPI_AT(MOXAPI_HDR, version, 8);
MOXAPI_AT(MOXAPI_HDR, clsinfo, 24);
MOXAPI_AT(MOXAPI_HDR, code, 56);
MOXAPI_AT(MOXAPI_HDR, seq, 60);
MOXAPI_AT(MOXAPI_HDR, status, 64);
MOXAPI_AT(MOXAPI_HDR, allsize, 68);
MOXAPI_AT(MOXAPI_HDR, size, 72);

// ---------------------------------------------------------------- codes

#define MOXAPI_REQ_BASE 0x10000000
#define MOXAPI_RES_BASE 0x20000000
#define MOXAPI_REQ_FIRST 0x10000001
#define MOXAPI_REQ_LAST 0x1000005d

enum : int32_t {
    MOXAPI_RC_TALK = 0x10000001,
    MOXAPI_GRP_START = 0x10000002,
    MOXAPI_GRP_STOP = 0x10000003,
    MOXAPI_GRP_MOVE = 0x10000004,
    MOXAPI_GRP_FAILOVER = 0x10000005,
    MOXAPI_GRP_RESTART = 0x10000006,
    MOXAPI_RSC_RESTART = 0x10000007,
    MOXAPI_SRV_STOP = 0x10000008,
    MOXAPI_ALLSRV_STOP = 0x10000009,
    MOXAPI_TO_EXTEND = 0x1000000a,
    MOXAPI_ALLTO_EXTEND = 0x1000000b,
    MOXAPI_SRV_ENUM = 0x1000000c,
    MOXAPI_GRP_ENUM = 0x1000000d,
    MOXAPI_RSC_ENUM = 0x1000000e,
    MOXAPI_MON_ENUM = 0x1000000f,
    MOXAPI_IC_ENUM = 0x10000010,
    MOXAPI_CLSINFO_GET = 0x10000011,
    MOXAPI_SRVINFO_GET = 0x10000012,
    MOXAPI_GRPINFO_GET = 0x10000013,
    MOXAPI_RSCINFO_GET = 0x10000014,
    MOXAPI_MONINFO_GET = 0x10000015,
    MOXAPI_ICINFO_GET = 0x10000016,
    MOXAPI_SRVSTAT_GET = 0x10000017,
    MOXAPI_SRVSTAT_ALL_GET = 0x10000018,
    MOXAPI_GRPSTAT_GRP_GET = 0x10000019,
    MOXAPI_GRPSTAT_SRV_GET = 0x1000001a,
    MOXAPI_GRPSTAT_ALL_GET = 0x1000001b,
    MOXAPI_GRPSTAT_RSC_GET = 0x1000001c,
    MOXAPI_RSCSTAT_RSC_GET = 0x1000001d,
    MOXAPI_RSCSTAT_SRV_GET = 0x1000001e,
    MOXAPI_MONSTAT_MON_GET = 0x1000001f,
    MOXAPI_MONSTAT_SRV_GET = 0x10000020,
    MOXAPI_MONSTAT_ALL_GET = 0x10000021,
    MOXAPI_ICSTAT_GET = 0x10000022,
    MOXAPI_WAITSTAT_GET = 0x10000023,
    MOXAPI_MDAGENTINFO_GET = 0x10000025,
    MOXAPI_RSCPROP_GET = 0x10000026,
    MOXAPI_MONPROP_GET = 0x10000027,
    MOXAPI_RSCPARAM_GET = 0x10000028,
    MOXAPI_MONPARAM_GET = 0x10000029,
    MOXAPI_CLSADDINFO_GET = 0x1000002a,
    MOXAPI_MDAGENTADDINFO_GET = 0x1000002b,
    MOXAPI_MON_CTRL = 0x1000002c,
    MOXAPI_SRVMON_CTRL = 0x1000002d,
    MOXAPI_SRVINFO_GET_EX = 0x1000002e,
    MOXAPI_CLSSTAT_GET = 0x1000002f,
    MOXAPI_MGIPINFO_GET = 0x10000030,
    MOXAPI_RSC_START = 0x10000031,
    MOXAPI_RSC_RESTART_EX = 0x10000032,
    MOXAPI_CLSINFO_GET_EX = 0x10000033,
    MOXAPI_SRVSTAT_GET_EX = 0x10000034,
    MOXAPI_SRVSTAT_ALL_GET_EX = 0x10000035,
    MOXAPI_NP_ENUM = 0x10000036,
    MOXAPI_NPINFO_GET = 0x10000037,
    MOXAPI_NPPINGINFO_GET = 0x10000038,
    MOXAPI_NPSTAT_GET = 0x10000039,
    MOXAPI_RSC_STOP = 0x1000003b,
    MOXAPI_RSCCOM_GET = 0x1000003c,
    MOXAPI_RSCVALS_GET = 0x1000003d,
    MOXAPI_MONCOM_GET = 0x1000003e,
    MOXAPI_MONVALS_GET = 0x1000003f,
    MOXAPI_EVENT_SET = 0x10000040,
    MOXAPI_SRV_ACTION = 0x10000041,
    MOXAPI_SRVADDINFO_GET = 0x10000042,
    MOXAPI_SRVGRP_ENUM = 0x10000043,
    MOXAPI_SRVGRP_SRV_ENUM = 0x10000044,
    MOXAPI_CLSADDINFO_GET_EX = 0x10000045,
    MOXAPI_CPUFREQ_SET = 0x10000046,
    MOXAPI_CPUFREQ_GET = 0x10000047,
    MOXAPI_ALLGRP_FAILOVER = 0x10000048,
    MOXAPI_GRP_MIGRATE = 0x10000049,
    MOXAPI_MONRET_SRV_GET = 0x1000004a,
    MOXAPI_GRP_SRVGRP_ENUM = 0x1000004b,
    MOXAPI_ICSTAT_GET_OLD = 0x1000004c,
    MOXAPI_NPSTAT_GET_OLD = 0x1000004d,
    MOXAPI_MONSTAT_MON_GET_EX = 0x1000004e,
    MOXAPI_MONSTAT_SRV_GET_EX = 0x1000004f,
    MOXAPI_MONSTAT_ALL_GET_EX = 0x10000050,
    MOXAPI_CLSJRAINFO_GET = 0x10000051,
    MOXAPI_GRPWAIT_CANCEL = 0x10000052,
    MOXAPI_MONCOM_GET_EX = 0x10000053,
    MOXAPI_TIMEINFO_SRV_GET = 0x10000054,
    MOXAPI_TIMEINFO_GRP_GET = 0x10000055,
    MOXAPI_TIMEINFO_MON_GET = 0x10000056,
    MOXAPI_TIMEINFO_CLEAR = 0x10000057,
    MOXAPI_TIMEINFO_DELIVER = 0x10000058,
    MOXAPI_MONRET_MON_GET = 0x10000059,
    MOXAPI_RSC_DEPENDENCY_GET = 0x1000005a,
    MOXAPI_SRVTIMEINFO_GET = 0x1000005b,
    MOXAPI_FAST_TIMEOUT = 0x1000005c,
    MOXAPI_OCWMINFO_SET = 0x1000005d,
};

// Reply code of a request; RSC_START is the one exception of the code space.
constexpr int32_t moxapi_reply_code(int32_t request) {
    if (request == MOXAPI_RSC_START) return 0x2000003a;
    return static_cast<int32_t>(MOXAPI_RES_BASE | (static_cast<uint32_t>(request) & 0x0fffffffu));
}

// Error replies that have no request code to answer with use this code.
#define MOXAPI_RES_NOCODE 0x20000024

// Results of the server library (family 0x2000000) and of the client library (0x1000000).
#define AS_ERROR_BASE 0x2000000
#define AC_ERROR_BASE 0x1000000
#define APICOM_OTHER 0x1
#define APICOM_PARAM 0x2
#define APICOM_ALLOC 0x3
#define APICOM_NOTINIT 0x8
#define APICOM_RANGE 0xb
#define APICOM_SOCK 0xc
#define APICOM_TIMEOUT 0xd
#define APICOM_DISCON 0xf
#define APICOM_XML 0x10

#define AS_ERROR_OTHER (AS_ERROR_BASE + APICOM_OTHER)
#define AS_ERROR_PARAM (AS_ERROR_BASE + APICOM_PARAM)
#define AS_ERROR_ALLOC (AS_ERROR_BASE + APICOM_ALLOC)
#define AS_ERROR_NOTINIT (AS_ERROR_BASE + APICOM_NOTINIT)
#define AS_ERROR_RANGE (AS_ERROR_BASE + APICOM_RANGE)
#define AS_ERROR_SOCK (AS_ERROR_BASE + APICOM_SOCK)
#define AS_ERROR_TIMEOUT (AS_ERROR_BASE + APICOM_TIMEOUT)
#define AS_ERROR_DISCON (AS_ERROR_BASE + APICOM_DISCON)
#define AS_ERROR_XML (AS_ERROR_BASE + APICOM_XML)

#define AC_ERROR_OTHER (AC_ERROR_BASE + APICOM_OTHER)
#define AC_ERROR_PARAM (AC_ERROR_BASE + APICOM_PARAM)
#define AC_ERROR_ALLOC (AC_ERROR_BASE + APICOM_ALLOC)
#define AC_ERROR_SOCK (AC_ERROR_BASE + APICOM_SOCK)
#define AC_ERROR_DISCON (AC_ERROR_BASE + APICOM_DISCON)

// ---------------------------------------------------------------- request records

struct APIREQ_HDRONLY {
    MOXAPI_HDR hdr;
};
MOXAPI_SIZE(APIREQ_HDRONLY, 76);
using APIREQ_SRV_ENUM = APIREQ_HDRONLY;
using APIREQ_CLSINFO_GET = APIREQ_HDRONLY;
using APIREQ_CLSINFO_GET_EX = APIREQ_HDRONLY;
using APIREQ_CLSADDINFO_GET = APIREQ_HDRONLY;
using APIREQ_CLSADDINFO_GET_EX = APIREQ_HDRONLY;
using APIREQ_MDAGENTINFO_GET = APIREQ_HDRONLY;
using APIREQ_MDAGENTADDINFO_GET = APIREQ_HDRONLY;
using APIREQ_SRVSTAT_ALL_GET = APIREQ_HDRONLY;
using APIREQ_SRVSTAT_ALL_GET_EX = APIREQ_HDRONLY;
using APIREQ_GRPSTAT_ALL_GET = APIREQ_HDRONLY;
using APIREQ_MONSTAT_ALL_GET = APIREQ_HDRONLY;
using APIREQ_WAITSTAT_GET = APIREQ_HDRONLY;
using APIREQ_CLSSTAT_GET = APIREQ_HDRONLY;
using APIREQ_MGIPINFO_GET = APIREQ_HDRONLY;
using APIREQ_CPUFREQ_GET = APIREQ_HDRONLY;
using APIREQ_CLSJRAINFO_GET = APIREQ_HDRONLY;

struct APIREQ_NAME {
    MOXAPI_HDR hdr;
    char name[256];
};
MOXAPI_SIZE(APIREQ_NAME, 332);
MOXAPI_AT(APIREQ_NAME, name, 76);
using APIREQ_SRVINFO_GET = APIREQ_NAME;
using APIREQ_SRVINFO_GET_EX = APIREQ_NAME;
using APIREQ_RSCINFO_GET = APIREQ_NAME;
using APIREQ_MONINFO_GET = APIREQ_NAME;
using APIREQ_ICINFO_GET = APIREQ_NAME;
using APIREQ_SRVSTAT_GET = APIREQ_NAME;
using APIREQ_SRVSTAT_GET_EX = APIREQ_NAME;
using APIREQ_GRPSTAT_GRP_GET = APIREQ_NAME;
using APIREQ_GRPSTAT_SRV_GET = APIREQ_NAME;
using APIREQ_GRPSTAT_RSC_GET = APIREQ_NAME;
using APIREQ_RSCSTAT_RSC_GET = APIREQ_NAME;
using APIREQ_RSCSTAT_SRV_GET = APIREQ_NAME;
using APIREQ_MONSTAT_MON_GET = APIREQ_NAME;
using APIREQ_MONSTAT_SRV_GET = APIREQ_NAME;
using APIREQ_MONRET_SRV_GET = APIREQ_NAME;
using APIREQ_MONRET_MON_GET = APIREQ_NAME;
using APIREQ_ICSTAT_GET = APIREQ_NAME;
using APIREQ_RSCPROP_GET = APIREQ_NAME;
using APIREQ_MONPROP_GET = APIREQ_NAME;
using APIREQ_NPINFO_GET = APIREQ_NAME;
using APIREQ_NPSTAT_GET = APIREQ_NAME;
using APIREQ_SRVADDINFO_GET = APIREQ_NAME;
using APIREQ_SRVTIMEINFO_GET = APIREQ_NAME;

struct APIREQ_SRVGRP_SRV_ENUM {
    MOXAPI_HDR hdr;
    char srvgrpname[256];
};
MOXAPI_SIZE(APIREQ_SRVGRP_SRV_ENUM, 332);

struct APIREQ_FAST_TIMEOUT {
    MOXAPI_HDR hdr;
    char reqsrvname[256];
};
MOXAPI_SIZE(APIREQ_FAST_TIMEOUT, 332);

struct APIREQ_TYPE {
    MOXAPI_HDR hdr;
    char type[32];
};
MOXAPI_SIZE(APIREQ_TYPE, 108);
using APIREQ_GRP_ENUM = APIREQ_TYPE;
using APIREQ_MON_ENUM = APIREQ_TYPE;
using APIREQ_IC_ENUM = APIREQ_TYPE;
using APIREQ_NP_ENUM = APIREQ_TYPE;
using APIREQ_SRVGRP_ENUM = APIREQ_TYPE;

struct APIREQ_CPUFREQ_SET {
    MOXAPI_HDR hdr;
    char value[32];
};
MOXAPI_SIZE(APIREQ_CPUFREQ_SET, 108);

struct APIREQ_RSC_ENUM {
    MOXAPI_HDR hdr;
    char type[32];
    char grpname[256];
};
MOXAPI_SIZE(APIREQ_RSC_ENUM, 364);
MOXAPI_AT(APIREQ_RSC_ENUM, grpname, 108);
using APIREQ_GRP_SRVGRP_ENUM = APIREQ_RSC_ENUM;

struct APIREQ_GRP_START {
    MOXAPI_HDR hdr;
    char name[256];
    uint32_t opt;
};
MOXAPI_SIZE(APIREQ_GRP_START, 336);
MOXAPI_AT(APIREQ_GRP_START, opt, 332);
using APIREQ_GRP_STOP = APIREQ_GRP_START;
using APIREQ_GRP_RESTART = APIREQ_GRP_START;
using APIREQ_RSC_RESTART = APIREQ_GRP_START;
using APIREQ_GRPWAIT_CANCEL = APIREQ_GRP_START;

// GRPINFO_GET has no record of its own: the name layout and four zero bytes.
using APIREQ_GRPINFO_GET = APIREQ_GRP_START;

struct APIREQ_ALLGRP_FAILOVER {
    MOXAPI_HDR hdr;
    char dst[256];
    uint32_t opt;
};
MOXAPI_SIZE(APIREQ_ALLGRP_FAILOVER, 336);

struct APIREQ_GRP_MOVE {
    MOXAPI_HDR hdr;
    char name[256];
    char dst[256];
    uint32_t opt;
};
MOXAPI_SIZE(APIREQ_GRP_MOVE, 592);
MOXAPI_AT(APIREQ_GRP_MOVE, dst, 332);
MOXAPI_AT(APIREQ_GRP_MOVE, opt, 588);
using APIREQ_GRP_FAILOVER = APIREQ_GRP_MOVE;
using APIREQ_GRP_MIGRATE = APIREQ_GRP_MOVE;

struct APIREQ_RSC_START {
    MOXAPI_HDR hdr;
    char name[256];
    char type[32];
    char grpname[256];
    uint32_t opt;
};
MOXAPI_SIZE(APIREQ_RSC_START, 624);
MOXAPI_AT(APIREQ_RSC_START, type, 332);
MOXAPI_AT(APIREQ_RSC_START, grpname, 364);
MOXAPI_AT(APIREQ_RSC_START, opt, 620);
using APIREQ_RSC_STOP = APIREQ_RSC_START;
using APIREQ_RSC_RESTART_EX = APIREQ_RSC_START;

struct APIREQ_SRV_STOP {
    MOXAPI_HDR hdr;
    uint32_t opt;
};
MOXAPI_SIZE(APIREQ_SRV_STOP, 80);
using APIREQ_ALLSRV_STOP = APIREQ_SRV_STOP;

struct APIREQ_ALLTO_EXTEND {
    MOXAPI_HDR hdr;
    uint32_t ratio;
    uint32_t time;
};
MOXAPI_SIZE(APIREQ_ALLTO_EXTEND, 84);
using APIREQ_TO_EXTEND = APIREQ_ALLTO_EXTEND;

struct APIREQ_RSCPARAM_GET {
    MOXAPI_HDR hdr;
    char name[256];
    uint32_t type;
    char path[128];
};
MOXAPI_SIZE(APIREQ_RSCPARAM_GET, 464);
MOXAPI_AT(APIREQ_RSCPARAM_GET, type, 332);
MOXAPI_AT(APIREQ_RSCPARAM_GET, path, 336);
using APIREQ_MONPARAM_GET = APIREQ_RSCPARAM_GET;

struct APIREQ_MON_CTRL {
    MOXAPI_HDR hdr;
    char name[256];
    char type[32];
    int32_t ctrl;
    uint32_t wait;
};
MOXAPI_SIZE(APIREQ_MON_CTRL, 372);
MOXAPI_AT(APIREQ_MON_CTRL, ctrl, 364);
MOXAPI_AT(APIREQ_MON_CTRL, wait, 368);
using APIREQ_SRVMON_CTRL = APIREQ_MON_CTRL;

struct APIREQ_NPPINGINFO_GET {
    MOXAPI_HDR hdr;
    char name[256];
    int32_t devid;
};
MOXAPI_SIZE(APIREQ_NPPINGINFO_GET, 336);

struct APIREQ_RSCCOM_GET {
    MOXAPI_HDR hdr;
    char name[256];
    char type[32];
    char grpname[256];
};
MOXAPI_SIZE(APIREQ_RSCCOM_GET, 620);

struct APIREQ_RSCVALS_GET {
    MOXAPI_HDR hdr;
    char name[256];
    char type[32];
    char grpname[256];
    char srvname[256];
};
MOXAPI_SIZE(APIREQ_RSCVALS_GET, 876);
MOXAPI_AT(APIREQ_RSCVALS_GET, srvname, 620);

struct APIREQ_MONCOM_GET {
    MOXAPI_HDR hdr;
    char name[256];
    char type[32];
};
MOXAPI_SIZE(APIREQ_MONCOM_GET, 364);
using APIREQ_MONCOM_GET_EX = APIREQ_MONCOM_GET;

struct APIREQ_MONVALS_GET {
    MOXAPI_HDR hdr;
    char name[256];
    char type[32];
    char srvname[256];
};
MOXAPI_SIZE(APIREQ_MONVALS_GET, 620);
MOXAPI_AT(APIREQ_MONVALS_GET, srvname, 364);

// One layout for both sides: the server and the control daemon read `opt` from the first
// payload word and `timer` from the second.
struct APIREQ_SRV_ACTION {
    MOXAPI_HDR hdr;
    int32_t opt;
    int32_t timer;
    char type[32];
};
MOXAPI_SIZE(APIREQ_SRV_ACTION, 116);
MOXAPI_AT(APIREQ_SRV_ACTION, opt, 76);
MOXAPI_AT(APIREQ_SRV_ACTION, timer, 80);
MOXAPI_AT(APIREQ_SRV_ACTION, type, 84);

struct APIREQ_TIMEINFO_SRV_GET {
    MOXAPI_HDR hdr;
    int32_t type;
    char srvname[256];
};
MOXAPI_SIZE(APIREQ_TIMEINFO_SRV_GET, 336);

struct APIREQ_TIMEINFO_GRP_GET {
    MOXAPI_HDR hdr;
    int32_t type;
    char srvname[256];
    char name[256];
};
MOXAPI_SIZE(APIREQ_TIMEINFO_GRP_GET, 592);
MOXAPI_AT(APIREQ_TIMEINFO_GRP_GET, name, 336);
using APIREQ_TIMEINFO_MON_GET = APIREQ_TIMEINFO_GRP_GET;

struct APIREQ_TIMEINFO_CLEAR {
    MOXAPI_HDR hdr;
    int32_t opt;
    char srvname[256];
    char target[256];
};
MOXAPI_SIZE(APIREQ_TIMEINFO_CLEAR, 592);

struct APIREQ_TIMEINFO_DELIVER {
    MOXAPI_HDR hdr;
    int32_t opt;
};
MOXAPI_SIZE(APIREQ_TIMEINFO_DELIVER, 80);

struct APIREQ_RSC_DEPENDENCY_GET {
    MOXAPI_HDR hdr;
    int32_t opt;
    char grpname[256];
    char rscname[256];
};
MOXAPI_SIZE(APIREQ_RSC_DEPENDENCY_GET, 592);
MOXAPI_AT(APIREQ_RSC_DEPENDENCY_GET, rscname, 336);

// ---------------------------------------------------------------- names and lists

struct MOX_NAME {
    char name[256];
    char comment[256];
    int32_t priority;
    char reserve[12];
    char type[32];
};
MOXAPI_SIZE(MOX_NAME, 560);
MOXAPI_AT(MOX_NAME, priority, 512);
MOXAPI_AT(MOX_NAME, reserve, 516);
MOXAPI_AT(MOX_NAME, type, 528);

struct MOX_NAME_INFO {
    char name[256];
    char reserve[16];
};
MOXAPI_SIZE(MOX_NAME_INFO, 272);

struct MOX_RESULT {
    char name[256];
    int32_t result;
    int32_t status;
};
MOXAPI_SIZE(MOX_RESULT, 264);

struct MOX_TIME_INFO {
    char srvname[256];
    char target[256];
    char time[256];
    int32_t timetype;
    int32_t type;
};
MOXAPI_SIZE(MOX_TIME_INFO, 776);
MOXAPI_AT(MOX_TIME_INFO, timetype, 768);

struct MOX_SRVTIME_INFO {
    char srvname[256];
    char datestr[256];
    char reserve[16];
};
MOXAPI_SIZE(MOX_SRVTIME_INFO, 528);

struct MOX_CPUFREQ_INFO {
    char value[32];
    char reserve[16];
};
MOXAPI_SIZE(MOX_CPUFREQ_INFO, 48);

// ---------------------------------------------------------------- cluster records

struct MOX_CLS_INFO {
    char name[256];
    char comment[256];
    char reserve[16];
    uint32_t bootto;
    uint32_t hbto;
    uint32_t hbitv;
    uint16_t hbport;
    uint16_t apiport;
    uint16_t trnport;
    char pad1[2];
    int32_t stall;
    uint32_t toratio;
};
MOXAPI_SIZE(MOX_CLS_INFO, 556);
MOXAPI_AT(MOX_CLS_INFO, bootto, 528);
MOXAPI_AT(MOX_CLS_INFO, hbport, 540);
MOXAPI_AT(MOX_CLS_INFO, trnport, 544);
MOXAPI_AT(MOX_CLS_INFO, stall, 548);
MOXAPI_AT(MOX_CLS_INFO, toratio, 552);

// The three ports are 32-bit fields carrying a 16-bit port in their first two wire bytes.
struct MOX_CLSADD_INFO {
    uint32_t apito;
    uint32_t lankhbport;
    uint32_t wmport;
    uint32_t alertport;
    char method[32];
    uint32_t notify;
    uint32_t maxreboot;
    uint32_t resettime;
    uint32_t hbdelay;
    uint32_t mondelay;
    char mail[512];
    char reserve[1024];
};
MOXAPI_SIZE(MOX_CLSADD_INFO, 1604);
MOXAPI_AT(MOX_CLSADD_INFO, method, 16);
MOXAPI_AT(MOX_CLSADD_INFO, notify, 48);
MOXAPI_AT(MOX_CLSADD_INFO, mondelay, 64);
MOXAPI_AT(MOX_CLSADD_INFO, mail, 68);
MOXAPI_AT(MOX_CLSADD_INFO, reserve, 580);

struct MOX_CLS_INFO_EX {
    int32_t ver;
    int32_t size;
    char name[256];
    char comment[256];
    char reserve[12];
    int32_t sysinfoflag;
    uint32_t bootto;
    uint32_t hbto;
    uint32_t hbitv;
    uint16_t hbport;
    uint16_t apiport;
    uint16_t trnport;
    char pad1[2];
    int32_t stall;
    uint32_t toratio;
    uint16_t clsvport;
    char pad2[2];
    uint32_t apito;
    uint16_t lankhbport;
    uint16_t wmport;
    uint16_t alertport;
    char method[32];
    char action[32];
    char pad3[2];
    uint32_t notify;
    uint32_t maxreboot;
    uint32_t resettime;
    char mail[512];
    uint32_t hbdelay;
    uint32_t mondelay;
    int32_t logmethod;
    uint16_t logport;
    char pad4[2];
    int32_t sigtermflag;
    int32_t usehbflag;
    uint32_t monto;
    int32_t usewnflag;
    int32_t exclusion;
    int32_t altexecflag;
    int32_t foinfo;
    uint32_t deliverytype;
    uint32_t autoreturn;
};
MOXAPI_SIZE(MOX_CLS_INFO_EX, 1220);
MOXAPI_AT(MOX_CLS_INFO_EX, sysinfoflag, 532);
MOXAPI_AT(MOX_CLS_INFO_EX, hbport, 548);
MOXAPI_AT(MOX_CLS_INFO_EX, stall, 556);
MOXAPI_AT(MOX_CLS_INFO_EX, clsvport, 564);
MOXAPI_AT(MOX_CLS_INFO_EX, apito, 568);
MOXAPI_AT(MOX_CLS_INFO_EX, alertport, 576);
MOXAPI_AT(MOX_CLS_INFO_EX, method, 578);
MOXAPI_AT(MOX_CLS_INFO_EX, action, 610);
MOXAPI_AT(MOX_CLS_INFO_EX, notify, 644);
MOXAPI_AT(MOX_CLS_INFO_EX, mail, 656);
MOXAPI_AT(MOX_CLS_INFO_EX, hbdelay, 1168);
MOXAPI_AT(MOX_CLS_INFO_EX, logport, 1180);
MOXAPI_AT(MOX_CLS_INFO_EX, sigtermflag, 1184);
MOXAPI_AT(MOX_CLS_INFO_EX, autoreturn, 1216);

struct MOX_CLSADD_INFO_EX {
    int32_t ver;
    int32_t size;
    int32_t cialertflag;
    int32_t cialertgrp;
    int32_t cialertmon;
    int32_t cialertsrv;
    int32_t fstopflag;
    char fstopact[32];
    int32_t fstopto;
    int32_t enalertflag;
    int32_t cpufreqflag;
    int32_t autoactflag;
    int32_t rscactctrl;
    int32_t rscdeactctrl;
    int32_t monactctrl;
    int32_t nprecoveryact;
    int32_t procrecoveryact;
    int32_t harecoveryretry;
    int32_t harecoveryact;
    int32_t notrecoveryact;
    int32_t rscrecoveryact;
    int32_t fstopscriptflag;
    char reserve[976];
};
MOXAPI_SIZE(MOX_CLSADD_INFO_EX, 1092);
MOXAPI_AT(MOX_CLSADD_INFO_EX, fstopact, 28);
MOXAPI_AT(MOX_CLSADD_INFO_EX, fstopto, 60);
MOXAPI_AT(MOX_CLSADD_INFO_EX, fstopscriptflag, 112);

struct MOX_CLS_STAT {
    int32_t ver;
    int32_t size;
    uint32_t color;
};
MOXAPI_SIZE(MOX_CLS_STAT, 12);

struct MOX_CLSJRA_INFO {
    char instpath[1024];
    int32_t heapsize;
    char loglevel[16];
    int32_t loggennum;
    int32_t logrotatemethod;
    int32_t logsize;
    char logstarttime[64];
    int32_t logrotateint;
    int32_t mearetry;
    int32_t changecnt;
    int32_t meaint;
    int32_t gcmeaint;
    int32_t wlmearetry;
    int32_t wlchangecnt;
    int32_t wlmeaint;
    int32_t wlavemeaint;
    int32_t adminport;
    int32_t conretry;
    int32_t conwait;
    int32_t lbadminport;
    int32_t healthchk;
    char htmldir[1024];
    char htmlfile[256];
    char htmlrefile[256];
    int32_t htmlretry;
    int32_t htmlwait;
    int32_t lbtype;
    int32_t port;
    char mgmtip[82];
    char reserve[934];
};
MOXAPI_SIZE(MOX_CLSJRA_INFO, 3744);
MOXAPI_AT(MOX_CLSJRA_INFO, loggennum, 1044);
MOXAPI_AT(MOX_CLSJRA_INFO, logrotateint, 1120);
MOXAPI_AT(MOX_CLSJRA_INFO, healthchk, 1172);
MOXAPI_AT(MOX_CLSJRA_INFO, htmldir, 1176);
MOXAPI_AT(MOX_CLSJRA_INFO, htmlretry, 2712);
MOXAPI_AT(MOX_CLSJRA_INFO, mgmtip, 2728);
MOXAPI_AT(MOX_CLSJRA_INFO, reserve, 2810);

struct MOX_MGIP_INFO {
    int32_t ver;
    int32_t size;
    char mgipaddr[46];
    char subnetmask[46];
};
MOXAPI_SIZE(MOX_MGIP_INFO, 100);

struct MOX_MDAGENT_INFO {
    uint32_t flushsleept;
    char reserve[12];
    uint16_t agentport;
    uint16_t driverport;
    uint32_t autorecovery;
    uint32_t reqlimit;
};
MOXAPI_SIZE(MOX_MDAGENT_INFO, 28);
MOXAPI_AT(MOX_MDAGENT_INFO, agentport, 16);
MOXAPI_AT(MOX_MDAGENT_INFO, autorecovery, 20);

struct MOX_MDAGENTADD_INFO {
    uint32_t sync;
    uint32_t srvto;
    uint32_t conto;
    uint32_t sendto;
    uint32_t recvto;
    uint32_t ackto;
    uint32_t bminterval;
    uint32_t flushcount;
    int32_t sendtimeout;
    int32_t optmode;
    int32_t recoversize;
    int32_t recoverretry;
    int32_t mdstartwait;
    int32_t cpioto;
    int32_t statistics;
    char errcpact[32];
    char errdpact[32];
    char reserve[932];
};
MOXAPI_SIZE(MOX_MDAGENTADD_INFO, 1056);
MOXAPI_AT(MOX_MDAGENTADD_INFO, errcpact, 60);
MOXAPI_AT(MOX_MDAGENTADD_INFO, reserve, 124);

// ---------------------------------------------------------------- servers and interconnects

struct MOX_DEV_INFO {
    char type[32];
    uint32_t devid;
    char info[1024];
    char extend[1024];
    char reserve[16];
};
MOXAPI_SIZE(MOX_DEV_INFO, 2100);
MOXAPI_AT(MOX_DEV_INFO, devid, 32);
MOXAPI_AT(MOX_DEV_INFO, extend, 1060);

struct MOX_SRV_INFO {
    char name[256];
    char comment[256];
    char reserve[16];
    char version[16];
    char edition[16];
    uint32_t index;
    // followed by MOX_DEV_INFO entries
};
MOXAPI_SIZE(MOX_SRV_INFO, 564);
MOXAPI_AT(MOX_SRV_INFO, index, 560);

struct MOX_SRV_INFO_EX {
    int32_t ver;
    int32_t size;
    char name[256];
    char comment[256];
    char reserve[8];
    int32_t vmflag;
    int32_t reserve2;
    char version[16];
    char edition[16];
    char path[1024];
    char ostype[256];
    uint32_t index;
    char product[256];
    // followed by MOX_DEV_INFO entries
};
MOXAPI_SIZE(MOX_SRV_INFO_EX, 2108);
MOXAPI_AT(MOX_SRV_INFO_EX, vmflag, 528);
MOXAPI_AT(MOX_SRV_INFO_EX, reserve2, 532);
MOXAPI_AT(MOX_SRV_INFO_EX, path, 568);
MOXAPI_AT(MOX_SRV_INFO_EX, index, 1848);
MOXAPI_AT(MOX_SRV_INFO_EX, product, 1852);

struct MOX_SRVADD_INFO {
    int32_t ver;
    int32_t size;
    int32_t nwnum;
    int32_t mdcnum;
    int32_t ronum;
    int32_t nwoffset;
    int32_t mdcoffset;
    int32_t rooffset;
    int32_t ipminum;
    int32_t ipmioffset;
    char cpufreqstat[32];
    char vmtype[32];
    int32_t shtdwnctrl;
    int32_t reserve_int;
    char reserve[944];
    // followed by the device groups (MOX_DEV_INFO, not converted)
};
MOXAPI_SIZE(MOX_SRVADD_INFO, 1056);
MOXAPI_AT(MOX_SRVADD_INFO, ipmioffset, 36);
MOXAPI_AT(MOX_SRVADD_INFO, shtdwnctrl, 104);
MOXAPI_AT(MOX_SRVADD_INFO, reserve, 112);

struct MOX_IC_INFO {
    char name[256];
    char type[32];
    char comment[256];
    char reserve[16];
    uint32_t priority;
    uint32_t communicate;
    uint32_t devid;
};
MOXAPI_SIZE(MOX_IC_INFO, 572);
MOXAPI_AT(MOX_IC_INFO, priority, 560);

// ---------------------------------------------------------------- groups and resources

struct MOX_GRP_INFO {
    char name[256];
    char type[32];
    char comment[256];
    uint32_t failover;
    char reserve[4];
    uint32_t migflag;
    uint32_t forcestart;
    uint32_t start;
    uint32_t exclusive;
    uint32_t failback;
    // followed by uint32 policy entries
};
MOXAPI_SIZE(MOX_GRP_INFO, 572);
MOXAPI_AT(MOX_GRP_INFO, failover, 544);
MOXAPI_AT(MOX_GRP_INFO, migflag, 552);
MOXAPI_AT(MOX_GRP_INFO, failback, 568);

struct MOX_RSC_INFO {
    char name[256];
    char type[32];
    char comment[256];
    uint32_t class_;  // "class" on the wire
    uint32_t paramnum;
    uint32_t icon;
    char reserve[12];
    uint32_t actaction;
    uint32_t actretry;
    uint32_t actfo;
    uint32_t deactaction;
    uint32_t deactretry;
    char depends[1024];
};
MOXAPI_SIZE(MOX_RSC_INFO, 1612);
MOXAPI_AT(MOX_RSC_INFO, class_, 544);
MOXAPI_AT(MOX_RSC_INFO, icon, 552);
MOXAPI_AT(MOX_RSC_INFO, actaction, 568);
MOXAPI_AT(MOX_RSC_INFO, deactretry, 584);
MOXAPI_AT(MOX_RSC_INFO, depends, 588);

struct MOX_FIP_INFO {
    MOX_RSC_INFO common;
    char ip[82];
    char pad1[2];
    uint32_t pingto;
    char reserve[16];
};
MOXAPI_SIZE(MOX_FIP_INFO, 1716);
MOXAPI_AT(MOX_FIP_INFO, pingto, 1696);

struct MOX_DISK_INFO {
    MOX_RSC_INFO common;
    char device[1024];
    char fs[16];
    char type[16];
    char mntpoint[1024];
    char mntopt[1024];
    uint32_t mntretry;
    uint32_t mntto;
    uint32_t umntretry;
    uint32_t umntto;
    char umntact[16];
    char fsckopt[1024];
    uint32_t fsckto;
    char reserve[16];
};
MOXAPI_SIZE(MOX_DISK_INFO, 5792);
MOXAPI_AT(MOX_DISK_INFO, mntretry, 4716);
MOXAPI_AT(MOX_DISK_INFO, umntact, 4732);
MOXAPI_AT(MOX_DISK_INFO, fsckto, 5772);

struct MOX_NAS_INFO {
    MOX_RSC_INFO common;
    char hostname[256];
    char sharename[1024];
    char fs[16];
    char mntpoint[1024];
    char mntopt[1024];
    uint32_t mntretry;
    uint32_t mntto;
    uint32_t umntretry;
    uint32_t umntto;
    char umntact[16];
    uint32_t pingto;
    char reserve[16];
};
MOXAPI_SIZE(MOX_NAS_INFO, 5008);
MOXAPI_AT(MOX_NAS_INFO, mntretry, 4956);
MOXAPI_AT(MOX_NAS_INFO, pingto, 4988);

struct MOX_RAW_INFO {
    MOX_RSC_INFO common;
    char device[1024];
    char rawdevice[1024];
    char type[16];
    char reserve[16];
};
MOXAPI_SIZE(MOX_RAW_INFO, 3692);

struct MOX_VXDG_INFO {
    MOX_RSC_INFO common;
    char diskgrp[1024];
    uint32_t clear;
    uint32_t force;
    char reserve[16];
};
MOXAPI_SIZE(MOX_VXDG_INFO, 2660);
MOXAPI_AT(MOX_VXDG_INFO, clear, 2636);

struct MOX_VXVOL_INFO {
    MOX_RSC_INFO common;
    char device[1024];
    char rawdevice[1024];
    char fs[16];
    char mntpoint[1024];
    char mntopt[1024];
    uint32_t mntretry;
    uint32_t mntto;
    uint32_t umntretry;
    uint32_t umntto;
    char umntact[16];
    char fsckopt[1024];
    uint32_t fsckto;
    char reserve[16];
};
MOXAPI_SIZE(MOX_VXVOL_INFO, 6800);
MOXAPI_AT(MOX_VXVOL_INFO, mntretry, 5724);
MOXAPI_AT(MOX_VXVOL_INFO, fsckto, 6780);

struct MOX_EXEC_INFO {
    MOX_RSC_INFO common;
    char actpath[1024];
    uint32_t actsync;
    uint32_t actto;
    char deactpath[1024];
    uint32_t deactsync;
    uint32_t deactto;
    char output[1024];
    char reserve[16];
};
MOXAPI_SIZE(MOX_EXEC_INFO, 4716);
MOXAPI_AT(MOX_EXEC_INFO, actsync, 2636);
MOXAPI_AT(MOX_EXEC_INFO, deactsync, 3668);
MOXAPI_AT(MOX_EXEC_INFO, output, 3676);

struct MOX_MD_INFO {
    MOX_RSC_INFO common;
    uint16_t port;
    char fs[16];
    char diskname[1024];
    char cppath[1024];
    char dppath[1024];
    char pad1[2];
    uint32_t mdcnum;
    char mdc[8][108];
    char nmppath[1024];
    char mntpoint[1024];
    char mntopt[1024];
    uint32_t mntretry;
    uint32_t mntto;
    uint32_t umntretry;
    uint32_t umntto;
    char umntact[16];
    char fsckopt[1024];
    uint32_t fsckto;
    char reserve[16];
};
MOXAPI_SIZE(MOX_MD_INFO, 9720);
MOXAPI_AT(MOX_MD_INFO, port, 1612);
MOXAPI_AT(MOX_MD_INFO, mdcnum, 4704);
MOXAPI_AT(MOX_MD_INFO, nmppath, 5572);
MOXAPI_AT(MOX_MD_INFO, mntretry, 8644);
MOXAPI_AT(MOX_MD_INFO, fsckto, 9700);

struct MOX_PARAMS {
    char name[256];
    char comment[256];
    uint32_t type;
    int32_t size;
    char path[128];
    uint32_t display;
    char reserve[16];
};
MOXAPI_SIZE(MOX_PARAMS, 668);
MOXAPI_AT(MOX_PARAMS, display, 648);

struct MOX_RSC_PROP {
    MOX_RSC_INFO common;
    char title[256];
    // followed by `paramnum` MOX_PARAMS
};
MOXAPI_SIZE(MOX_RSC_PROP, 1868);

struct MOX_RSC_COMMON {
    int32_t ver;
    int32_t size;
    char name[256];
    char type[32];
    char comment[256];
    uint32_t actaction;
    uint32_t actto;
    uint32_t actretry;
    uint32_t actinterval;
    int32_t actfo;
    uint32_t deactaction;
    uint32_t deactto;
    uint32_t deactretry;
    uint32_t deactinterval;
    char depends[1024];
    char title[256];
    uint32_t icon;
    uint32_t class_;
    uint32_t paramnum;
    uint32_t ctlcmd;
    int32_t actscriptflag;
    int32_t deactscriptflag;
    char reserve[8];
    // followed by uint32 srvsep entries
};
MOXAPI_SIZE(MOX_RSC_COMMON, 1900);
MOXAPI_AT(MOX_RSC_COMMON, actaction, 552);
MOXAPI_AT(MOX_RSC_COMMON, deactinterval, 584);
MOXAPI_AT(MOX_RSC_COMMON, title, 1612);
MOXAPI_AT(MOX_RSC_COMMON, icon, 1868);
MOXAPI_AT(MOX_RSC_COMMON, deactscriptflag, 1888);

#define MOX_VALUE_TYPE_CHAR 0
#define MOX_VALUE_TYPE_INT 1
#define MOX_VALUE_TYPE_INT2CHAR 2
#define MOX_VALUE_TYPE_ONOFF 3
#define MOX_VALUE_TYPE_MULTI 4

struct MOX_VALUE {
    int32_t ver;
    int32_t size;
    char name[256];
    uint32_t type;
    uint32_t display;
    int32_t offset;
    int32_t paramsize;
    int32_t num;
    int32_t srvsep;
    char reserve[16];
    // followed by the value data
};
MOXAPI_SIZE(MOX_VALUE, 304);
MOXAPI_AT(MOX_VALUE, type, 264);
MOXAPI_AT(MOX_VALUE, offset, 272);
MOXAPI_AT(MOX_VALUE, srvsep, 284);

// ---------------------------------------------------------------- monitors

struct MOX_MON_INFO {
    char name[256];
    char type[32];
    char comment[256];
    uint32_t paramnum;
    uint32_t startmonwait;
    int32_t nice;
    char reserve[8];
    char target[256];
    uint32_t timing;
    uint32_t interval;
    uint32_t timeout;
    uint32_t reconfirmation;
    char reltype[32];
    char relname[256];
    uint32_t action;
    uint32_t retry;
    uint32_t threshold;
};
MOXAPI_SIZE(MOX_MON_INFO, 1136);
MOXAPI_AT(MOX_MON_INFO, paramnum, 544);
MOXAPI_AT(MOX_MON_INFO, target, 564);
MOXAPI_AT(MOX_MON_INFO, timing, 820);
MOXAPI_AT(MOX_MON_INFO, reltype, 836);
MOXAPI_AT(MOX_MON_INFO, action, 1124);

struct MOX_IPW_INFO {
    MOX_MON_INFO common;
    uint32_t num;
    char ip[8][46];
    char reserve[16];
};
MOXAPI_SIZE(MOX_IPW_INFO, 1524);

struct MOX_DISKW_INFO {
    MOX_MON_INFO common;
    char type[32];
    char object[1024];
    char method[16];
    uint32_t size;
    char reserve[16];
};
MOXAPI_SIZE(MOX_DISKW_INFO, 2228);
MOXAPI_AT(MOX_DISKW_INFO, size, 2208);

struct MOX_RAWW_INFO {
    MOX_MON_INFO common;
    char object[1024];
    char device[1024];
    char method[16];
    uint32_t size;
    char reserve[16];
};
MOXAPI_SIZE(MOX_RAWW_INFO, 3220);
MOXAPI_AT(MOX_RAWW_INFO, size, 3200);

struct MOX_VXVOLW_INFO {
    MOX_MON_INFO common;
    char object[1024];
    char method[16];
    uint32_t size;
    char reserve[16];
};
MOXAPI_SIZE(MOX_VXVOLW_INFO, 2196);
MOXAPI_AT(MOX_VXVOLW_INFO, size, 2176);

struct MOX_VXDW_INFO {
    MOX_MON_INFO common;
    char reserve[16];
};
MOXAPI_SIZE(MOX_VXDW_INFO, 1152);

struct MOX_PIDW_INFO {
    MOX_MON_INFO common;
    uint32_t pid;
    char reserve[16];
};
MOXAPI_SIZE(MOX_PIDW_INFO, 1156);

using MOX_USERW_INFO = MOX_VXDW_INFO;

struct MOX_MDW_INFO {
    MOX_MON_INFO common;
    char object[256];
    char reserve[16];
};
MOXAPI_SIZE(MOX_MDW_INFO, 1408);
using MOX_MIIW_INFO = MOX_MDW_INFO;

struct MOX_MDNW_INFO {
    MOX_MON_INFO common;
    char mdc[108];
    char reserve[16];
};
MOXAPI_SIZE(MOX_MDNW_INFO, 1260);

struct MOX_MTW_INFO {
    MOX_MON_INFO common;
    uint32_t num;
    char reserve[16];
    // followed by `num` names of char[32]
};
MOXAPI_SIZE(MOX_MTW_INFO, 1156);

struct MOX_MON_PROP {
    MOX_MON_INFO common;
    char title[256];
    // followed by `paramnum` MOX_PARAMS
};
MOXAPI_SIZE(MOX_MON_PROP, 1392);

struct MOX_MON_COMMON {
    int32_t ver;
    int32_t size;
    char name[256];
    char type[32];
    char comment[256];
    char target[256];
    uint32_t timing;
    uint32_t interval;
    uint32_t timeout;
    uint32_t reconfirmation;
    char reltype[32];
    char relname[256];
    uint32_t action;
    uint32_t retry;
    int32_t threshold;
    uint32_t startmonwait;
    int32_t nice;
    char title[256];
    uint32_t icon;
    uint32_t class_;
    uint32_t paramnum;
    uint32_t ctlcmd;
    int32_t actscriptflag;
    uint32_t getdumpflag;
    uint32_t actmigflag;
    char reserve[4];
    // followed by uint32 srvsep entries
};
MOXAPI_SIZE(MOX_MON_COMMON, 1420);
MOXAPI_AT(MOX_MON_COMMON, target, 552);
MOXAPI_AT(MOX_MON_COMMON, timing, 808);
MOXAPI_AT(MOX_MON_COMMON, action, 1112);
MOXAPI_AT(MOX_MON_COMMON, title, 1132);
MOXAPI_AT(MOX_MON_COMMON, icon, 1388);
MOXAPI_AT(MOX_MON_COMMON, getdumpflag, 1408);
MOXAPI_AT(MOX_MON_COMMON, reserve, 1416);

struct MOX_MON_COMMON_EX {
    int32_t ver;
    int32_t size;
    char name[256];
    char type[32];
    char comment[256];
    char target[256];
    uint32_t timing;
    uint32_t interval;
    uint32_t timeout;
    uint32_t reconfirmation;
    char reltype[32];
    char relname[256];
    uint32_t action;
    uint32_t retry;
    int32_t threshold;
    int32_t scrptthreshold;
    uint32_t startmonwait;
    int32_t nice;
    char title[256];
    uint32_t icon;
    uint32_t class_;
    uint32_t paramnum;
    uint32_t ctlcmd;
    int32_t rstscriptflag;
    int32_t foscriptflag;
    int32_t actscriptflag;
    uint32_t getdumpflag;
    uint32_t actmigflag;
    int32_t simuflag;
    int32_t tonoreconfirmationflag;
    int32_t tonorecoveryflag;
    char reserve[56];
    // followed by uint32 srvsep entries
};
MOXAPI_SIZE(MOX_MON_COMMON_EX, 1496);
MOXAPI_AT(MOX_MON_COMMON_EX, scrptthreshold, 1124);
MOXAPI_AT(MOX_MON_COMMON_EX, title, 1136);
MOXAPI_AT(MOX_MON_COMMON_EX, icon, 1392);
MOXAPI_AT(MOX_MON_COMMON_EX, getdumpflag, 1420);
MOXAPI_AT(MOX_MON_COMMON_EX, simuflag, 1428);
MOXAPI_AT(MOX_MON_COMMON_EX, reserve, 1440);

// ---------------------------------------------------------------- status records

struct MOX_SRV_STAT {
    char name[256];
    char comment[256];
    char reserve[16];
    uint32_t stat;
};
MOXAPI_SIZE(MOX_SRV_STAT, 532);
MOXAPI_AT(MOX_SRV_STAT, stat, 528);
using MOX_GRP_STAT = MOX_SRV_STAT;
using MOX_RSC_STAT = MOX_SRV_STAT;
using MOX_MON_STAT = MOX_SRV_STAT;

struct MOX_SRV_STAT_EX {
    int32_t ver;
    int32_t size;
    char name[256];
    char comment[256];
    char reserve[16];
    uint32_t stat;
    uint32_t stat2;
};
MOXAPI_SIZE(MOX_SRV_STAT_EX, 544);
MOXAPI_AT(MOX_SRV_STAT_EX, stat, 536);

struct MOX_ALLSRV_STAT {
    char reserve[16];
    uint32_t color;
    // followed by the 532-byte status records
};
MOXAPI_SIZE(MOX_ALLSRV_STAT, 20);
using MOX_ALLGRP_STAT = MOX_ALLSRV_STAT;
using MOX_ALLMON_STAT = MOX_ALLSRV_STAT;

struct MOX_ALLSRV_STAT_EX {
    int32_t ver;
    int32_t size;
    char reserve[16];
    uint32_t color;
    // followed by MOX_SRV_STAT_EX entries
};
MOXAPI_SIZE(MOX_ALLSRV_STAT_EX, 28);

struct MOX_GRPSRV_STAT {
    char name[256];
    char comment[256];
    char reserve[16];
    uint32_t color;
    // followed by one uint32 state per server
};
MOXAPI_SIZE(MOX_GRPSRV_STAT, 532);
MOXAPI_AT(MOX_GRPSRV_STAT, color, 528);
using MOX_RSCSRV_STAT = MOX_GRPSRV_STAT;
using MOX_IC_STAT = MOX_GRPSRV_STAT;

struct MOX_MONSRV_STAT {
    char name[256];
    char comment[256];
    int32_t norecovery;
    char reserve[12];
    uint32_t color;
    // followed by one uint32 state per server
};
MOXAPI_SIZE(MOX_MONSRV_STAT, 532);
MOXAPI_AT(MOX_MONSRV_STAT, norecovery, 512);
MOXAPI_AT(MOX_MONSRV_STAT, color, 528);

struct MOX_GRPRSC_STAT {
    char name[256];
    char comment[256];
    char reserve[16];
    uint32_t grpstat;
    // followed by MOX_RSC_STAT entries
};
MOXAPI_SIZE(MOX_GRPRSC_STAT, 532);

// ---------------------------------------------------------------- network partition

struct MOX_NP_INFO {
    int32_t ver;
    int32_t size;
    char name[256];
    char type[32];
    char comment[256];
    char reserve[16];
    int32_t devid;
};
MOXAPI_SIZE(MOX_NP_INFO, 572);
MOXAPI_AT(MOX_NP_INFO, devid, 568);

struct MOX_NP_PING_ADDR_LIST {
    int32_t ver;
    int32_t size;
    int32_t ipaddrnum;
    char ipaddr[16][46];
    char reserve[16];
};
MOXAPI_SIZE(MOX_NP_PING_ADDR_LIST, 764);
MOXAPI_AT(MOX_NP_PING_ADDR_LIST, reserve, 748);

struct MOX_NP_PING_INFO {
    int32_t ver;
    int32_t size;
    int32_t timeout;
    int32_t interval;
    int32_t errornum;
    int32_t ipaddrlistnum;
    MOX_NP_PING_ADDR_LIST list[16];
};
MOXAPI_SIZE(MOX_NP_PING_INFO, 12248);
MOXAPI_AT(MOX_NP_PING_INFO, list, 24);

struct MOX_NP_STAT {
    int32_t ver;
    int32_t size;
    char name[256];
    char comment[256];
    char reserve[16];
    uint32_t color;
    // followed by one uint32 state per server
};
MOXAPI_SIZE(MOX_NP_STAT, 540);
MOXAPI_AT(MOX_NP_STAT, color, 536);

// ---------------------------------------------------------------- events and membership

struct MOX_EVT_INFO {
    int32_t ver;
    int32_t size;
    uint32_t event;
    uint32_t seqno;
    char srcname[256];
    char srcsrv[256];
    char dstsrv[256];
    int32_t reserved;
    int32_t reserve1;
};
MOXAPI_SIZE(MOX_EVT_INFO, 792);
MOXAPI_AT(MOX_EVT_INFO, reserved, 784);

struct MOX_OCW_MINFO {
    char grpname[32];
    int32_t svid;
    int32_t mid;
    int32_t pubsize;
    char pubdata[256];
    char reserve1[16];
    int32_t prisize;
    char pridata[96];
    char reserve2[16];
};
MOXAPI_SIZE(MOX_OCW_MINFO, 432);
MOXAPI_AT(MOX_OCW_MINFO, pubdata, 44);
MOXAPI_AT(MOX_OCW_MINFO, prisize, 316);
MOXAPI_AT(MOX_OCW_MINFO, reserve2, 416);

struct APIREQ_OCWMINFO_SET {
    MOXAPI_HDR hdr;
    MOX_OCW_MINFO info;
};
MOXAPI_SIZE(APIREQ_OCWMINFO_SET, 508);

// Records of the transaction-protocol queries: host order, never on the API connection.
struct MOX_SRV_STAT_TRN {
    char reserve[16];
    int32_t color;
};
MOXAPI_SIZE(MOX_SRV_STAT_TRN, 20);
using MOX_MD_STAT_TRN = MOX_SRV_STAT_TRN;
