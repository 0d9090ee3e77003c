// What the files of libmoxskgxnr share: the cluster functions bound at run time, the
// process-wide state, the two logs, the error record and the trace towards the
// clusterware. The library links only the C library and the loader, so nothing here may
// need the C++ runtime: no allocation by new, no exceptions, no constructed globals.
#pragma once

#include <sys/types.h>

#include <cstdarg>

#include "apicl.h"
#include "moxipc.h"
#include "moxlog.h"
#include "moxxml.h"
#include "shmnm.h"
#include "skgxn.h"

namespace skgxnr {

// clang-format off
#define SKGXNR_FUNCTIONS(X) \
    X(xmllib_init) X(xmllib_term) X(xmllib_load_policy) X(xmllib_unload_policy) \
    X(xmllib_load_config) X(xmllib_unload_config) X(xmllib_get_value) X(log_init) \
    X(log_term) X(log_write) X(shmnm_attach) X(shmnm_detach) \
    X(shmnm_getnodename) X(shmnm_getnodestat) X(shmnm_getnodepri) X(shmnm_getcurvalue) \
    X(shmnm_getmaxvalue) X(shmosm_attach) X(shmosm_detach) X(shmosm_getgid) \
    X(shmosm_setpid) X(shmosm_setpname) X(shmosm_getmemberid) X(shmosm_getpridata) \
    X(shmosm_getpubdata) X(shmosm_addgrp) X(shmosm_setpridata) X(shmosm_setmemberid) \
    X(shmosm_getcurgrpnum) X(shmosm_setpubdata) X(apicl_init) X(apicl_term) \
    X(apiclw_ocwminfo_set)
// clang-format on

struct Bound {
#define SKGXNR_POINTER(name) decltype(&::name) name;
    SKGXNR_FUNCTIONS(SKGXNR_POINTER)
#undef SKGXNR_POINTER
};

// The cluster functions; valid only after bind() returned true.
extern Bound fn;

// Binds the four cluster libraries unless bound; false when that failed (tried again at
// the next call).
bool bind();
bool is_bound();

constexpr int kMaxServers = 32;
constexpr int kMaxMembers = 32;
constexpr int kPubDataMax = 256;
constexpr int kPriDataMax = 96;
constexpr int kGroupNameLen = 32;
constexpr int kHandleNameLen = 18;

struct SKGXNR_INFO {
    char myhostname[256];
    int mysvrid;
    int mymbrid;
    char groupname[kGroupNameLen];
    int groupid;
    pid_t mypid;
    char type[32];
    char mypath[1024];
    int loglevel;
    int logsize;
    int maxnode;
    int curnode;
    int maxgrpid;
    int curclpnodemap[kMaxServers];
    int curcssnodemap[kMaxServers];
    int preclpnodemap[kMaxServers];
    int precssnodemap[kMaxServers];
    unsigned char bitvecmap[4];
};

struct SKGXNR_FLAGS {
    int xmllib_load_policy_flag;
    int xmllib_load_config_flag;
    int xmllib_init_flag;
};

struct SKGXNR_NODEINFO {
    char groupname[kGroupNameLen];
    int curcssnodemap[kMaxServers];
    unsigned char bitvecmap[4];
};

struct SKGXNR_DATAINFO {
    char groupname[kGroupNameLen];
    int membrid;
    int bufsz;
    char pbdata[kPubDataMax];
    char prdata[kPriDataMax];
    int pbsz;
    int prsz;
};

extern SKGXNR_INFO gskgxnrinfo;
extern SKGXNR_FLAGS gskgxnrflag;
extern LOGLIB_OBJ* gskgxnrlog;
extern LOGLIB_OBJ* gskgxnrlog_ex;

// The servers and member numbers a map may cover, clamped to the maps' 32 entries.
int curnode_clamped();
int maxgrpid_clamped();

// Log lines: the main log ("skgxnr") and the entry/exit log ("skgxnr_ex", opened when
// needed). Nothing is written before the libraries are bound.
void mainlog(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void exlog(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
#define MLOG(level, ...) ::skgxnr::mainlog(level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define XLOG(level, ...) ::skgxnr::exlog(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

void clear_err(slos* ose);
void slosFillErr(slos* ose, sword category, slosdep dep, const char* opname, const char* location);
// Fills the record and writes the operation text and the location to the main log.
void fail_arg(slos* ose, sword category, slosdep dep, const char* opname, const char* location);

void skgxn_tracev(skgxncx* ctx, ub4 evt, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void skgxn_dtracev(skgxncx* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

int skgxnr_init();
int skgxnr_term();
int skgxnr_get_moxnodemap();
int skgxnr_get_cssnodemap(SKGXNR_NODEINFO* info);
int skgxnr_get_data(SKGXNR_DATAINFO* info, int option);
int skgxnr_shmosm(MOX_OCW_MINFO info, int option);
int skgxnr_monitor(int option);
int skgxnr_apicl(MOX_OCW_MINFO info, int option);

// The lock layer's acquire and release (skgxn_ret results).
int skgxnlget(slos* ose, skgxncx* ctx, skgxnlockh* lockp, skgxnres* res, int mode, int wait);
int skgxnlrls(slos* ose, skgxncx* ctx, skgxnlockh lock);

// The group a handle names: the 18 characters it keeps, or the whole name that this
// process registered when those characters begin it (a longer name must reach the same
// segment entry as its registration did).
const char* handle_group(const skgxnghdl* hdl, char (&out)[kGroupNameLen]);

// Copies at most `cap` - 1 bytes of a text and a terminating zero.
void copy_text(char* out, size_t cap, const char* in);

}  // namespace skgxnr
