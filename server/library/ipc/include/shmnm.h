// Node-manager segment: heartbeat settings, wait state, heartbeat-process table, the node
// table and the heartbeat and network-partition resource tables with one status per node
// slot. The node-membership provider library fetches shmnm_attach, shmnm_detach,
// shmnm_getcurvalue, shmnm_getmaxvalue, shmnm_getnodename, shmnm_getnodepri and
// shmnm_getnodestat from "libmoxipc.so.1.0" with dlsym.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include "mox_export.h"
#include "shm_nm.h"

// Result codes of the shmnm module.
enum {
    SHMNM_OK = 0,
    SHMNM_NOTINIT = 1,
    SHMNM_PARAM = 2,  // also: a resource name over 255 characters
    SHMNM_NOTFOUND = 3,
    SHMNM_SHORTBUF = 4,
    SHMNM_XMLINIT = 5,
    SHMNM_FTOK = 6,
    SHMNM_SHMGET = 7,
    SHMNM_SHMAT = 8,
    SHMNM_NODEFULL = 10,
    SHMNM_RSCFULL = 11,
    SHMNM_LOADINFO = 12,  // also: the segment is laid out for other table sizes
    SHMNM_LOADCONF = 13,
    SHMNM_EXIST = 14,
    SHMNM_ADDSVSTAT = 15,
    SHMNM_RMSVSTAT = 16,
    SHMNM_INDEX = 17,
    SHMNM_LOCK = 18,
    SHMNM_KEYF = 19,
    SHMNM_KEYDIR = 20,
    SHMNM_KEYFILE = 21,
    SHMNM_POLICY = 22,
    SHMNM_IPATH = 23,
    SHMNM_NOSPACE = 25,
};

// Resource names are kept whole up to this length so that full-name lookups work.
constexpr int SHMNM_RSCNAME_MAX = 255;

struct shmnm_info {
    char ipath[1024];
    char keydir[1024];
    char keyfile[1024];
    char keypath[1024];
    uint32_t dirmode;
    uint32_t filemode;
    uint32_t ipcmode;
    uint32_t reserved;
    int32_t maxnode;
    int32_t maxhbr;
    int32_t maxnpr;
    int32_t reserve1;
};

// Lifecycle
MOX_API int shmnm_create(void);
MOX_API int shmnm_attach(void);
MOX_API int shmnm_detach(void);
MOX_API int shmnm_delete(void);
MOX_API int shmnm_loadinfo(shmnm_info* pshmnminfo);
MOX_API int shmnm_createkeyf(shmnm_info* pshmnminfo);
MOX_API int shmnm_getpointer(void** ppaddr);
MOX_API int shmnm_lock(void);
MOX_API int shmnm_unlock(void);
MOX_API int shmnm_loginit(void);
MOX_API int shmnm_logterm(void);
MOX_API void shmnmlog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int shmnm_dump(char* pbuff, int* psize);

// Head
MOX_API int shmnm_setmaxvalue(int maxnode, int maxrsc, int maxnpr);
MOX_API int shmnm_getmaxvalue(int* pmaxnode, int* pmaxrsc, int* pmaxnpr);
MOX_API int shmnm_setcurvalue(int curnode, int curtype, int currsc);
MOX_API int shmnm_getcurvalue(int* pcurnode, int* pcurtype, int* pcurrsc);
MOX_API int shmnm_sethbinfo(int hbto, int hbint, int hbdown);
MOX_API int shmnm_sethbinfo_ex(int hbto, int hbint);
MOX_API int shmnm_gethbinfo(int* phbto, int* phbint, int* phbdown);
MOX_API int shmnm_gethbinfo_ex(int* phbto, int* phbint);
MOX_API int shmnm_setwaitstat(int bwait);
MOX_API int shmnm_getwaitstat(int* pbwait);
MOX_API int shmnm_setbwflag(int bwflag);
MOX_API int shmnm_getbwflag(int* pbwflag);
MOX_API int shmnm_setnpinfo(int npreason, clock_t svdowntime, const struct tm* psvdowntm);
MOX_API int shmnm_getnpinfo(int* pnpreason, clock_t* psvdowntime, struct tm* psvdowntm);
MOX_API int shmnm_setnppid(pid_t nppid);
MOX_API int shmnm_getnppid(pid_t* pnppid);
MOX_API int shmnm_sethealthcheck(const char* type, int healthcheck);
MOX_API int shmnm_gethealthcheck(const char* type, int* phealthcheck);
MOX_API int shmnm_setpinfo(const char* type, pid_t pid);
MOX_API int shmnm_getpinfo(const char* type, pid_t* ppid);

// Nodes
MOX_API int shmnm_addnode(const char* name, int pri);
MOX_API int shmnm_rmnode(const char* name);
MOX_API int shmnm_modifynode(const char* name, int pri);
MOX_API int shmnm_enumnode(char* pbuff, int* psize);
MOX_API int shmnm_getnodepri(const char* name, int* ppri);
MOX_API int shmnm_getnodename(char* name, int pri);  // name holds 256 bytes
MOX_API int shmnm_setnodestat(const char* name, int stat);
MOX_API int shmnm_getnodestat(const char* name, int* pstat);
// The status together with the count of the server's steps to online (status 1) that this
// segment has seen: a changed count tells of a life begun since it was last read.
MOX_API int shmnm_getnodelife(const char* name, int* pstat, int* plife);
MOX_API int shmnm_setpingstat(const char* name, int stat);
MOX_API int shmnm_getpingstat(const char* name, int* pstat);
MOX_API int shmnm_setholdstat(const char* name, int stat);
MOX_API int shmnm_getholdstat(const char* name, int* pstat);
MOX_API int shmnm_getnodecombstat(const char* name, int* pstat);
// When this server last refused a heartbeat from a configured server's address because it
// failed the cluster key or the clock check: seconds of the boot clock (CLOCK_BOOTTIME),
// 0 for never. The LAN heartbeat writes it; the boot wait reads it, so that a server
// heard that way is not taken for absent. Kept in the node record's unused `reserved`.
MOX_API int shmnm_setrefusedhb(const char* name, int when);
MOX_API int shmnm_getrefusedhb(const char* name, int* pwhen);
MOX_API int shmnm_chkalivesv(const char* name, int* flag);

// Resource tables: one family per table, and the heartbeat family again under its aliases.
#define SHMNM_RSC_FAMILY(rsc, rsctype, typestat)                                                  \
    MOX_API int shmnm_add##rsc(const char* type, const char* name, int pri);                      \
    MOX_API int shmnm_rm##rsc(const char* type, const char* name);                                \
    MOX_API int shmnm_modify##rsc(const char* type, const char* name, int pri);                   \
    MOX_API int shmnm_add##rsc##svstat(int istat);                                                \
    MOX_API int shmnm_rm##rsc##svstat(int istat);                                                 \
    MOX_API int shmnm_enum##rsctype(char* pbuff, int* psize);                                     \
    MOX_API int shmnm_enum##rsc(const char* type, char* pbuff, int* psize);                       \
    MOX_API int shmnm_get##rsc##pri(const char* type, const char* name, int* ppri);               \
    MOX_API int shmnm_get##rsc##info(char* type, const char* name);                               \
    MOX_API int shmnm_set##rsc##stat(const char* type, const char* name, int stat);               \
    MOX_API int shmnm_get##rsc##stat(const char* type, const char* name, int* pstat);             \
    MOX_API int shmnm_set##rsc##svstat(const char* type, const char* name, int svid, int stat);   \
    MOX_API int shmnm_get##rsc##svstat(const char* type, const char* name, int svid, int* pstat); \
    MOX_API int shmnm_enum##rsc##svstat(const char* type, const char* name, int* pstat,           \
                                        int* psize);                                              \
    MOX_API int shmnm_enumsv##rsc##stat(const char* name, int* pstat, int* psize);                \
    MOX_API int shmnm_settype##typestat(const char* type, int stat);

SHMNM_RSC_FAMILY(rsc, type, stat)
SHMNM_RSC_FAMILY(hbrsc, hbtype, hbstat)
SHMNM_RSC_FAMILY(nprsc, nptype, npstat)
#undef SHMNM_RSC_FAMILY

MOX_API int shmnm_sethbdescript(const char* type, const char* name, const char* descript, int size);
MOX_API int shmnm_gethbdescript(const char* type, const char* name, char* pdescript, int* psize);
MOX_API int shmnm_setnpdescript(const char* type, const char* name, const char* descript, int size);
MOX_API int shmnm_getnpdescript(const char* type, const char* name, char* pdescript, int* psize);
