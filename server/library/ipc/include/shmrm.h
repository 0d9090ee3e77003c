// Resource-management segment: run-time state of groups, their resources and monitors,
// shared by every program of one server. Records are always found by name.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include "mox_export.h"
#include "shm_rm.h"

// Result codes of the shmrm module.
enum {
    // The shmnm module numbers its results differently, so compare a code only with the constants
    // of the module that returned it: 4 is SHMRM_NOTFOUND here but SHMNM_SHORTBUF there.
    SHMRM_OK = 0,
    SHMRM_NOTINIT = 2,
    SHMRM_PARAM = 3,
    SHMRM_NOTFOUND = 4,
    SHMRM_SHORTBUF = 5,
    SHMRM_XMLINIT = 6,
    SHMRM_FTOK = 7,
    SHMRM_SHMGET = 8,
    SHMRM_SHMAT = 9,
    SHMRM_GRPFULL = 11,
    SHMRM_RSCFULL = 12,
    SHMRM_MONFULL = 13,
    SHMRM_LOADINFO = 14,  // also: the segment is laid out for other table sizes
    SHMRM_LOADCONF = 15,
    SHMRM_LOCK = 16,
    SHMRM_KEYF = 17,
    SHMRM_KEYDIR = 18,
    SHMRM_KEYFILE = 19,
    SHMRM_POLICY = 20,
    SHMRM_IPATH = 21,
};

// Same layout as shmnm_info, with other names for the three limits. Four paths of 1024 bytes and
// eight 32-bit fields make 4128 bytes, which counts on a small thread stack.
struct shmrm_info {
    char ipath[1024];
    char keydir[1024];
    char keyfile[1024];
    char keypath[1024];
    uint32_t dirmode;
    uint32_t filemode;
    // Only the nine permission bits reach shmget: 01640 is used as 0640.
    uint32_t ipcmode;
    uint32_t reserved;
    // The three limits fix how the tables lie in the segment, so a process has to work with the
    // values its creator used.
    int32_t maxgrp;
    int32_t maxrsc;
    int32_t maxmon;
    int32_t reserve1;
};

// Lifecycle
MOX_API int shmrm_create(void);
// Finds an existing segment and makes none itself. Calls are counted within the process: after two
// attaches the first detach only lowers the count to 1, and the second unmaps the segment.
MOX_API int shmrm_attach(void);
MOX_API int shmrm_detach(void);
// Does not wait for the count to reach zero: it unmaps the segment here and marks it for removal,
// while other processes keep their mapping until they detach.
MOX_API int shmrm_delete(void);
MOX_API int shmrm_loadinfo(shmrm_info* pshmrminfo);
// ftok needs a file that exists, so the key file has to be in place before the key is made, on
// attach as well as on create.
MOX_API int shmrm_createkeyf(shmrm_info* pshmrminfo);
MOX_API int shmrm_setmaxvalue(int maxgrp, int maxrsc, int maxmon);
MOX_API int shmrm_getmaxvalue(int* pmaxgrp, int* pmaxrsc, int* pmaxmon);
MOX_API int shmrm_dump(char* pbuff, int* psize);
// The kernel picks the address at shmat, so it means nothing to another process, and it is dead
// after the last detach or a delete.
MOX_API int shmrm_getpointer(void** ppaddr);
// Holds out the other threads of this process, not other processes. A fork in another thread waits
// for it, trying again after pauses of 200 microseconds, so keep the locked section short.
MOX_API int shmrm_lock(void);
MOX_API int shmrm_unlock(void);
MOX_API int shmrm_loginit(void);
MOX_API int shmrm_logterm(void);
MOX_API void shmrmlog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Groups and resources
MOX_API int shmrm_addgrp(const char* name);
MOX_API int shmrm_rmgrp(const char* name);
MOX_API int shmrm_enumgrp(char* pbuff, int* psize);
MOX_API int shmrm_addrsc(const char* grpname, const char* type, const char* name);
MOX_API int shmrm_rmrsc(const char* grpname, const char* type, const char* name);
MOX_API int shmrm_enumrsc(const char* grpname, char* pbuff, int* psize);
// Looks the resource up by its name alone; group and type come back through the non-const
// pointers. No sizes are passed, so the caller has to bring buffers large enough for both.
MOX_API int shmrm_getrscinfo(char* grpname, char* typename_, const char* rscname);
MOX_API int shmrm_getrscgrp(char* grpname, const char* type, const char* name);
MOX_API int shmrm_setrscfree(const char* grpname, const char* type, const char* name,
                             const void* buff, int size);
MOX_API int shmrm_getrscfree(const char* grpname, const char* type, const char* name, void* buff,
                             int* psize);
MOX_API int shmrm_setdescript(const char* grpname, const char* type, const char* name,
                              const char* descript, int size);
MOX_API int shmrm_getdescript(const char* grpname, const char* type, const char* name,
                              char* pdescript, int* psize);

MOX_API int shmrm_setgrpstat(const char* name, int stat);
MOX_API int shmrm_getgrpstat(const char* name, int* pstat);
MOX_API int shmrm_setgrpsv(const char* name, const char* cur);
MOX_API int shmrm_getgrpsv(const char* name, char* pcur);  // pcur holds 256 bytes
MOX_API int shmrm_setgrpenv(const char* name, int env);
MOX_API int shmrm_getgrpenv(const char* name, int* penv);
MOX_API int shmrm_setgrpflag(const char* name, int flag);
MOX_API int shmrm_getgrpflag(const char* name, int* pflag);
// Adding one takes a get and a set. Hold shmrm_lock across both, or two threads that each read 2
// would both store 3.
MOX_API int shmrm_setgrpretrycnt(const char* name, int count);
MOX_API int shmrm_getgrpretrycnt(const char* name, int* pcount);

MOX_API int shmrm_setrscfocnt(const char* grpname, const char* type, const char* name, int cnt);
MOX_API int shmrm_getrscfocnt(const char* grpname, const char* type, const char* name, int* pcnt);
MOX_API int shmrm_setrscstat(const char* grpname, const char* type, const char* name, int stat);
MOX_API int shmrm_getrscstat(const char* grpname, const char* type, const char* name, int* pstat);
MOX_API int shmrm_setrscsv(const char* grpname, const char* type, const char* name, int svpri);
MOX_API int shmrm_getrscsv(const char* grpname, const char* type, const char* name, int* psvpri);

// Monitors
MOX_API int shmrm_addmon(const char* type, const char* name);
MOX_API int shmrm_rmmon(const char* type, const char* name);
MOX_API int shmrm_enummon(char* pbuff, int* psize);
MOX_API int shmrm_getmoninfo(char* typename_, const char* monname);

MOX_API int shmrm_setmonstat(const char* type, const char* name, int stat);
MOX_API int shmrm_getmonstat(const char* type, const char* name, int* pstat);
MOX_API int shmrm_setmonfo(const char* type, const char* name, int fo);
MOX_API int shmrm_getmonfo(const char* type, const char* name, int* pfo);
MOX_API int shmrm_setmonscriptcnt(const char* type, const char* name, int cnt);
MOX_API int shmrm_getmonscriptcnt(const char* type, const char* name, int* pcnt);
MOX_API int shmrm_setmonrestartcnt(const char* type, const char* name, int cnt);
MOX_API int shmrm_getmonrestartcnt(const char* type, const char* name, int* pcnt);
MOX_API int shmrm_setmonfinactcnt(const char* type, const char* name, int cnt);
MOX_API int shmrm_getmonfinactcnt(const char* type, const char* name, int* pcnt);
MOX_API int shmrm_setmonerrinfocnt(const char* type, const char* name, int cnt);
MOX_API int shmrm_getmonerrinfocnt(const char* type, const char* name, int* pcnt);
MOX_API int shmrm_setmonproc(const char* type, const char* name, int proc);
MOX_API int shmrm_getmonproc(const char* type, const char* name, int* pproc);
MOX_API int shmrm_setmoninst(const char* type, const char* name, int inst);
MOX_API int shmrm_getmoninst(const char* type, const char* name, int* pinst);
MOX_API int shmrm_setmoninstdata(const char* type, const char* name, int data);
MOX_API int shmrm_getmoninstdata(const char* type, const char* name, int* pdata);
// A stored pid can outlive its process, and the kernel may give the number to another one, so the
// value alone does not prove that the process still runs.
MOX_API int shmrm_setmonpid(const char* type, const char* name, pid_t pid);
MOX_API int shmrm_getmonpid(const char* type, const char* name, pid_t* ppid);
MOX_API int shmrm_settargetpid(const char* type, const char* name, pid_t pid);
MOX_API int shmrm_gettargetpid(const char* type, const char* name, pid_t* ppid);
MOX_API int shmrm_setmonret(const char* type, const char* name, int ret);
MOX_API int shmrm_getmonret(const char* type, const char* name, int* pret);
MOX_API int shmrm_setmonratio(const char* type, const char* name, int ratio);
MOX_API int shmrm_getmonratio(const char* type, const char* name, int* pratio);
MOX_API int shmrm_setmonsimuflag(const char* type, const char* name, int flag);
MOX_API int shmrm_getmonsimuflag(const char* type, const char* name, int* pflag);
// clock_t is a tick count, not a calendar time: only the difference between two readings of the
// same clock tells how long ago something happened.
MOX_API int shmrm_setmonalive(const char* type, const char* name, clock_t alive);
MOX_API int shmrm_getmonalive(const char* type, const char* name, clock_t* palive);
