// The node-membership interface that an outside database clusterware calls in
// libmoxskgxnr: its records and its 18 functions. The integer types keep the clusterware's
// widths; pointers and size_t are native, as the 64-bit clusterware passes them, so the
// records that hold them are larger here than in a 32-bit process (both layouts pinned).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mox_export.h"

typedef uint8_t ub1;
typedef uint16_t ub2;
typedef uint32_t ub4;
typedef int32_t sb4;
typedef int32_t sword;
typedef uint32_t uword;
typedef int32_t boolean;
typedef int32_t slosdep;
typedef unsigned char text;
typedef unsigned char oratext;

typedef struct slos {
    sword category_slos;
    oratext opname_slos[33];
    oratext location_slos[13];
    oratext otherinfo_slos[161];
    slosdep depinfo_slos;
} slos;

typedef struct skgxnvers {
    sword major_skgxnvers;
    sword minor_skgxnvers;
} skgxnvers;

typedef struct skgcbctx skgcbctx;  // the clusterware's, passed back unchanged
typedef void (*skgcbfn)(void);
typedef void (*skgcb_trace)(skgcbctx* ctx, const char* format, ...);

typedef struct skgcb {
    skgcb_trace trace_skgcb;
    skgcbfn alert_skgcb, error_skgcb, getparam_skgcb, beginwait_skgcb, endwait_skgcb,
        beginwait_resmgr_skgcb, endwait_resmgr_skgcb, kst_rec, kst_rec_data, sbt_evtnum_skgcb,
        bhxor_skgcb, pre10compat_skgcb, stackdump_skgcb, tracen_skgcb, alertn_skgcb, wtbctx_skgcb,
        wtectx_skgcb, timercb_skgcb, conv_wait_time_skgcb, probe_orasbt_skgcb, osresreg_skgcb,
        skgxp_diagtrc_skgcb, skgxp_ip_affinity;
} skgcb;

typedef struct skgxnlink {
    struct skgxnlink* nxt_skgxnlnk;
    struct skgxnlink* prv_skgxnlnk;
} skgxnlink;

typedef struct skgxndctx {
    ub4 node_skgxndctx;
} skgxndctx;

typedef struct skgxnmctx {
    sb4 domain_skgxnmctx;
    void* conp_skgxnmctx;
} skgxnmctx;

typedef struct skgxncx {
    ub2 state_skgxncx;
    ub2 resv_skgxncx;
    ub4 tevnt_skgxncx;
    skgcb* cbfn_skgxncx;
    skgcbctx* cbctx_skgxncx;
    skgxndctx nd_skgxncx;
    skgxnmctx nm_skgxncx;
    skgxnlink opsmlist_skgxncx, opsflist_skgxncx, opsplist_skgxncx, opsdlist_skgxncx,
        mlcmlist_skgxncx, mlcflist_skgxncx, mlcplist_skgxncx;
    ub4 tcdepth_skgxncx;
    ub4 tbslot_skgxncx;
    ub4 tbstart_skgxncx;
    ub4 tbend_skgxncx;
    ub1** tracebuf_skgxncx;
} skgxncx;

typedef void* skgxnlockh;
typedef sword skgxnbstat;  // bopSUCC 0, bopFAIL 1, bopINPG 2
typedef sword skgxnbop;    // bopPRCW 0, bopCWPR 1

typedef struct skgxnmp {
    ub2 state_skgxnmp;
    ub2 resv_skgxnmp;
    skgxncx* nm_skgxnmp;
    skgxnlockh joinlp_skgxnmp;
    skgxnlockh synclp_skgxnmp[2];
    skgxnlockh redolp_skgxnmp;
    skgxnlockh pridlp_skgxnmp[7];
    skgxnlockh pubdlp_skgxnmp[17];
    skgxnlockh maplp_skgxnmp[1];
    skgxnlockh nslp_skgxnmp;
    ub4 syncstep_skgxnmp;
    boolean gotredo_skgxnmp;
    boolean redo_skgxnmp;
    skgxnbstat bstat_skgxnmp[2];
    skgxnbop bop_skgxnmp[2];
    ub2 curindx_skgxnmp;
    ub1 curmaps_skgxnmp[2][16];
} skgxnmp;

typedef struct skgxnghdl {
    skgxncx* nm_skgxnghdl;
    ub4 memno_skgxnghdl;
    ub2 flags_skgxnghdl;
    ub2 unused_skgxnghdl;
    ub4 gsize_skgxnghdl;
    skgxnmp map_skgxnghdl;
    text grpname_skgxnghdl[19];
} skgxnghdl;

typedef struct skgxnshdl {
    skgxncx* nm_skgxnshdl;
    skgxnlockh memlp_skgxnshdl;
    text grpname_skgxnshdl[19];
} skgxnshdl;

typedef struct skgxnmap {
    ub1* grpbits_skgxnmap;
} skgxnmap;

typedef union skgxnres {
    ub1 uname_skgxnres[25];
    void* align_skgxnres;
} skgxnres;

typedef void skgxnext;

typedef enum skgxntp { skgxntpCTX = 1, skgxntpGHL = 2, skgxntpSHL = 3 } skgxntp;
typedef enum skgxnatr { skgxnatrMNL = 1, skgxnatrMGS = 2, skgxnatrMCS = 3 } skgxnatr;
typedef enum skgxnge {
    skgxngeNUL = 0,
    skgxngeRCFG = 1,
    skgxngeSUS = 2,
    skgxngeRES = 4,
    skgxngeABT = 8,
    skgxngeERR = 16
} skgxnge;

#define SKGXN_SIZE(type, n32, n64) \
    _Static_assert(sizeof(type) == (sizeof(void*) == 4 ? (n32) : (n64)), #type " size")
#define SKGXN_AT(type, field, n32, n64)                                           \
    _Static_assert(offsetof(type, field) == (sizeof(void*) == 4 ? (n32) : (n64)), \
                   #type "." #field " offset")
#ifdef __cplusplus
#undef SKGXN_SIZE
#undef SKGXN_AT
#define SKGXN_SIZE(type, n32, n64) \
    static_assert(sizeof(type) == (sizeof(void*) == 4 ? (n32) : (n64)), #type " size")
#define SKGXN_AT(type, field, n32, n64)                                          \
    static_assert(offsetof(type, field) == (sizeof(void*) == 4 ? (n32) : (n64)), \
                  #type "." #field " offset")
#endif

SKGXN_SIZE(slos, 216, 216);
SKGXN_AT(slos, location_slos, 37, 37);
SKGXN_AT(slos, otherinfo_slos, 50, 50);
SKGXN_AT(slos, depinfo_slos, 212, 212);
SKGXN_SIZE(skgxnvers, 8, 8);
SKGXN_SIZE(skgcb, 96, 192);
SKGXN_SIZE(skgxncx, 104, 184);
SKGXN_AT(skgxncx, cbctx_skgxncx, 12, 16);
SKGXN_AT(skgxncx, nd_skgxncx, 16, 24);
SKGXN_AT(skgxncx, nm_skgxncx, 20, 32);
SKGXN_AT(skgxncx, opsmlist_skgxncx, 28, 48);
SKGXN_AT(skgxncx, tcdepth_skgxncx, 84, 160);
SKGXN_AT(skgxncx, tracebuf_skgxncx, 100, 176);
SKGXN_SIZE(skgxnmp, 192, 320);
SKGXN_AT(skgxnmp, syncstep_skgxnmp, 128, 256);
SKGXN_AT(skgxnmp, curindx_skgxnmp, 156, 284);
SKGXN_AT(skgxnmp, curmaps_skgxnmp, 158, 286);
SKGXN_SIZE(skgxnghdl, 228, 368);
SKGXN_AT(skgxnghdl, memno_skgxnghdl, 4, 8);
SKGXN_AT(skgxnghdl, flags_skgxnghdl, 8, 12);
SKGXN_AT(skgxnghdl, gsize_skgxnghdl, 12, 16);
SKGXN_AT(skgxnghdl, map_skgxnghdl, 16, 24);
SKGXN_AT(skgxnghdl, grpname_skgxnghdl, 208, 344);
SKGXN_SIZE(skgxnshdl, 28, 40);
SKGXN_AT(skgxnshdl, grpname_skgxnshdl, 8, 16);
SKGXN_SIZE(skgxnmap, 4, 8);
SKGXN_SIZE(skgxnres, 28, 32);

// Every call returns 1 for success and 0 for failure, and says why in *ose, except the
// two size queries and the status poll, whose results are values.
MOX_API size_t skgxnqtsz(slos* ose, skgxntp type, skgxnext* ext, ub4 flags);
MOX_API sword skgxnqat(slos* ose, skgxncx* ctx, skgxnatr attr, skgxnext* ext, ub4 flags);
MOX_API boolean skgxncin(slos* ose, skgxncx* ctx, skgcb* callbacks, skgcbctx* cbctx, skgxnext* ext,
                         ub4 flags);
MOX_API boolean skgxncdel(slos* ose, skgxncx* ctx, skgxnext* ext, ub4 flags);
MOX_API boolean skgxntrace(slos* ose, skgxncx* ctx, skgxnext* ext, ub4 trace_flags);
MOX_API boolean skgxnever(slos* ose, skgxnvers* cvers, skgxnvers* overs, text* vendstr,
                          size_t vendsz, skgxnext* ext, ub4 flags);
MOX_API boolean skgxnqgrp(slos* ose, skgxncx* ctx, const text* pgroup, skgxnmap* memmap,
                          skgxnext* ext, ub4 flags);
MOX_API boolean skgxnpbdata(slos* ose, skgxncx* ctx, const text* pgroup, ub4 memno,
                            ub1* public_data, size_t bufsz, size_t* len, skgxnext* ext, ub4 flags);
MOX_API boolean skgxnreg(slos* ose, skgxncx* ctx, const text* pgroup, ub4* memnum,
                         const ub1* private_data, size_t prdatlen, const ub1* public_data,
                         size_t pbdatlen, skgxnghdl* group_hdl, skgxnext* ext, ub4 flags);
MOX_API boolean skgxndrg(slos* ose, skgxnghdl* group_hdl, skgxnext* ext, ub4 flags);
MOX_API skgxnge skgxnpstat(slos* ose, skgxnghdl* group_hdl, skgxnmap* memmap, sb4 wait_time,
                           skgxnext* ext, ub4 flags);
MOX_API boolean skgxnprdata(slos* ose, skgxnghdl* group_hdl, ub4 memno, ub1* private_data,
                            size_t bufsz, size_t* len, skgxnext* ext, ub4 flags);
MOX_API boolean skgxnsrg(slos* ose, skgxncx* ctx, const text* pgroup, ub4 memno,
                         skgxnshdl* slvm_ctx, skgxnext* ext, ub4 flags);
MOX_API boolean skgxnsdr(slos* ose, skgxnshdl* slvm_ctx, skgxnext* ext, ub4 flags);
MOX_API boolean skgxnqcnum(slos* ose, skgxncx* ctx, ub4* nodenum, skgxnext* ext, ub4 flags);
MOX_API boolean skgxnqname(slos* ose, skgxncx* ctx, ub4 node_num, text* name, size_t bufsz,
                           size_t* namel, skgxnext* ext, ub4 flags);
MOX_API boolean skgxnqanum(slos* ose, skgxncx* ctx, const text* name, ub4* node_num, skgxnext* ext,
                           ub4 flags);
MOX_API boolean skgxnqvnds(slos* ose, skgxncx* ctx, ub4* node_vect, size_t vect_size,
                           size_t* num_nodes, skgxnext* ext, ub4 flags);
