// libmoxipc: the server's System V IPC objects shared by all cluster programs.
//
// Every object has a module (sem, semevt, shmcm, shmevt, shmosm here; the
// resource-management and node-manager segments have headers of their own) with the
// same lifecycle: a key file below the install path, create-or-reuse by the creator,
// counted attach and detach by everybody else, delete by the creator. Each module
// numbers its results in its own space; 0 is success everywhere.
#pragma once

#include <stdint.h>

#include "mox_export.h"
#include "shm_cm.h"
#include "shm_evt.h"
#include "shm_osm.h"

// Array size including the closing NUL, so a path holds at most 1023 characters. It fixes the
// layout of the settings records: after a change, programs and library must be rebuilt together.
#define IPC_PATH_LEN 1024

/* Settings records, filled afresh by every create and attach. */
#define IPC_INFO_COMMON_FIELDS  \
    char ipath[IPC_PATH_LEN];   \
    char keydir[IPC_PATH_LEN];  \
    char keyfile[IPC_PATH_LEN]; \
    char keypath[IPC_PATH_LEN]; \
    uint32_t dirmode;           \
    uint32_t filemode;          \
    uint32_t ipcmode;           \
    uint32_t reserved

// The common fields take 4 * 1024 bytes of paths and 16 of numbers; with the two reserves the
// record is 4120 bytes. The macro leaves off its last semicolon, which is why one follows it here.
typedef struct sem_info {
    IPC_INFO_COMMON_FIELDS;
    int32_t reserve1;
    int32_t reserve2;
} sem_info;

typedef struct semevt_info {
    IPC_INFO_COMMON_FIELDS;
    int32_t reserve1;
    int32_t reserve2;
} semevt_info;

typedef struct shmcm_info {
    IPC_INFO_COMMON_FIELDS;
    int32_t reserve1;
    int32_t reserve2;
} shmcm_info;

// Same size as sem_info, but the first number after the common fields is a setting here, so the
// records are not interchangeable.
typedef struct shmevt_info {
    IPC_INFO_COMMON_FIELDS;
    int32_t maxevt;
    int32_t reserve1;
} shmevt_info;

// Four numbers follow the common fields instead of two, making this record 4128 bytes, larger than
// the other four-path records.
typedef struct shmosm_info {
    IPC_INFO_COMMON_FIELDS;
    int32_t maxgrp;
    int32_t maxmem;
    int32_t cursrvnum;
    int32_t reserve1;
} shmosm_info;

/* ---- Library-wide log (no module uses it) ---- */
MOX_API int ipc_loginit(void);
// The format attribute counts from 1: fmt is argument 5 and its values start at 6. The compiler
// then checks callers' arguments against the format, so the attribute must follow if a parameter
// is added in front.
MOX_API void ipclog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int ipc_logterm(void);

/* ---- Cluster semaphore set: 64 semaphores ---- */
/* Notices (0-31) count posts; critical sections (33-63) are 1 free / 0 held, taken
 * with undo so that a dying holder gives them back. */
#define SEM_NUM 64
// Semaphore 32 lies between the two ranges and belongs to neither. The range 33 to 63 gives 31
// critical sections.
#define SEM_CRIT_FIRST 33
#define SEM_CRIT_LAST 63
// The values are positions in a set shared by separate programs. Renumbering one would make a
// rebuilt program post where an older one does not wait, so new names should take unused numbers.
// Numbers 11 and 18 to 31 have no name among the notices, nor 39 to 63 among the critical
// sections.
enum sem_number {
    PM_NOTICE = 0,
    NM_NOTICE = 1,
    RC_NOTICE = 2,
    RM_NOTICE = 3,
    CMD_NOTICE = 4,
    NM_CHANGE = 5,
    STAT_CHANGE = 6,
    NM_DECISION = 7,
    RC_REPLY = 8,
    RC_ACTION = 9,
    RATIO_CHANGE = 10,
    HB_DOWNNOTIFY = 12,
    NP_RESOLVE = 13,
    NPSTAT_CHANGE = 14,
    CONF_RMCHG = 15,
    CONF_MIBCHG = 16,
    TIMEINFO_CHG = 17,
    IFCONFIG = 33,
    MOUNT = 34,
    VXCMD = 35,
    SHMEVT = 36,
    SHMEVTRW = 37,
    SHMOSM = 38
};

/* sem results (lifecycle codes, then the operations' codes) */
#define SEM_OK 0
// A number has meaning only together with its module: 18 is IPATH for sem and shmcm, KEYDIR for
// shmevt and LOCK for shmosm. Callers that pass a result on must keep track of which module gave
// it.
#define SEM_ERR_NOTINIT 1
#define SEM_ERR_INVAL 2
#define SEM_ERR_XMLINIT 3
#define SEM_ERR_SEMNUM 4
// ftok builds a key from the inode and device of an existing file. If a key file is deleted and
// made anew, the key can change, and programs using the old object would no longer meet those
// using the new one.
#define SEM_ERR_FTOK 5
#define SEM_ERR_SEMGET 6
#define SEM_ERR_SEMOP 8
#define SEM_ERR_POST 9
#define SEM_ERR_TIMEOUT 10
#define SEM_ERR_SETTINGS 11
#define SEM_ERR_LOADCONF 12
#define SEM_ERR_LOCK 13
#define SEM_ERR_KEYF 14
#define SEM_ERR_KEYDIR 15
#define SEM_ERR_KEYFILE 16
#define SEM_ERR_POLICY 17
#define SEM_ERR_IPATH 18

// No call of this group takes a handle, so the set in use is state of the library within the
// process, shared by all its threads.
MOX_API int sem_create(void);
// Attaches are counted, so each successful one needs its own detach: a component that detaches
// twice takes away another component's use.
MOX_API int sem_attach(void);
MOX_API int sem_detach(void);
MOX_API int sem_delete(void);
MOX_API int sem_loadinfo(sem_info* info);
MOX_API int sem_createkeyf(sem_info* info);
MOX_API int sem_lock(void);
MOX_API int sem_unlock(void);
MOX_API int sem_loginit(void);
MOX_API void semlog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int sem_logterm(void);

// With System V undo, the kernel reverses a process's operations when it exits. That suits a
// critical section, whose holder may die, but a post reversed this way disappears with its poster.
MOX_API int sem_set(int id, int op);
MOX_API int sem_set_noundo(int id, int op);
/* The blocking wait of the numbered operations. Not "sem_wait": that is the C
 * library's POSIX semaphore function, which an export of ours would replace for the
 * whole process. */
MOX_API int sem_wait_block(int id);
// Must pair with posts of the same kind: if only one side of a post and wait uses undo, the exit
// of that process shifts the count although nothing happened.
MOX_API int sem_wait_noundo(int id);
MOX_API int sem_check(int id);
MOX_API int sem_check_noundo(int id);
MOX_API int sem_wait_timeout(int id, int tout);
MOX_API int sem_wait_timeout_noundo(int id, int tout);
// Enter and leave must balance. The count has to stay 0 or 1; at 2, two processes could be inside
// the section together.
MOX_API int sem_entercrit(int id);
MOX_API int sem_entercrit_to(int id, int tout);
MOX_API int sem_leavecrit(int id);
// Linux starts a new semaphore set at 0, which for a critical section means held. Until the
// sections are set to 1, nobody could enter them.
MOX_API int sem_initcrit(void);

// From here on each notice has its own set and wait call, so callers need not know its number.
// Because notices count, three posts before the first wait satisfy three waits, not one.
MOX_API int sem_set_pmnotice(void);
MOX_API int sem_wait_pmnotice(int tout);
MOX_API int sem_set_nmnotice(void);
MOX_API int sem_wait_nmnotice(int tout);
MOX_API int sem_set_rcnotice(void);
MOX_API int sem_wait_rcnotice(int tout);
MOX_API int sem_set_rmnotice(void);
MOX_API int sem_wait_rmnotice(int tout);
MOX_API int sem_set_cmdnotice(void);
MOX_API int sem_wait_cmdnotice(int tout);
// Posts nobody waited for stay in the count, and the next wait would return at once for an old
// command. The command notice is the only one with a clear call of its own.
MOX_API int sem_clear_cmdnotice(void);
MOX_API int sem_set_nmchange(void);
MOX_API int sem_wait_nmchange(int tout);
MOX_API int sem_set_statchange(void);
MOX_API int sem_wait_statchange(int tout);
MOX_API int sem_set_nmdecision(void);
MOX_API int sem_wait_nmdecision(int tout);
MOX_API int sem_set_rcreply(void);
MOX_API int sem_wait_rcreply(int tout);
MOX_API int sem_set_rcaction(void);
MOX_API int sem_wait_rcaction(int tout);
MOX_API int sem_set_ratiochange(void);
MOX_API int sem_wait_ratiochange(int tout);
// Alone among the named posts this one takes an op, as sem_set does; the caller chooses it.
MOX_API int sem_set_downnotify(int op);
MOX_API int sem_wait_downnotify(int tout);
MOX_API int sem_set_npresolve(void);
MOX_API int sem_wait_npresolve(int tout);
MOX_API int sem_set_npchange(void);
MOX_API int sem_wait_npchange(int tout);
MOX_API int sem_set_rmchgconf(void);
MOX_API int sem_wait_rmchgconf(int tout);
MOX_API int sem_set_mibchgconf(void);
MOX_API int sem_wait_mibchgconf(int tout);
MOX_API int sem_set_tinfochange(void);
MOX_API int sem_wait_tinfochange(int tout);

// The named sections are system-wide, not per thread or per program: while one program holds a
// section, the others wait. Keep the work inside short and leave on every return path.
MOX_API int sem_entercrit_ifconfig(void);
MOX_API int sem_leavecrit_ifconfig(void);
MOX_API int sem_entercrit_mount(void);
MOX_API int sem_leavecrit_mount(void);
MOX_API int sem_entercrit_vxcmd(void);
MOX_API int sem_leavecrit_vxcmd(void);
MOX_API int sem_entercrit_shmevt(void);
MOX_API int sem_leavecrit_shmevt(void);
// The only named section entered with a time limit, so its result must be checked before the
// protected data is touched.
MOX_API int sem_entercrit_shmevtrw(int tout);
MOX_API int sem_leavecrit_shmevtrw(void);
MOX_API int sem_entercrit_shmosm(void);
MOX_API int sem_leavecrit_shmosm(void);

/* ---- Private semaphore sets (no key, no count; mode 0600) ---- */
#define SEMPRIV_ERR_INVAL 2
// The private codes 2, 4, 6 and 8 agree with their sem counterparts; 7 is a number the sem list
// does not use.
#define SEMPRIV_ERR_SEMNUM 4
#define SEMPRIV_ERR_CREATE 6
#define SEMPRIV_ERR_DELETE 7
#define SEMPRIV_ERR_SEMOP 8

// Without a key, other processes can reach the set only if they are given its id. System V sets
// outlive their creator, so the owner must call sem_priv_delete or the set stays until it is
// removed by other means.
MOX_API int sem_priv_create(int* privid, int nsem);
MOX_API int sem_priv_delete(int privid);
// Valid numbers run from 0 to nsem - 1 of this set, not up to SEM_NUM, and the cluster numbers
// have no meaning here.
MOX_API int sem_priv_set(int privid, int id, int op);
MOX_API int sem_priv_wait(int privid, int id);
MOX_API int sem_priv_check(int privid, int id);

/* ---- Event semaphore set: 16 semaphores, created by its first user, never removed ---- */
#define SEMEVT_NUM 16
// These numbers index the event set, not the cluster set: 0 here is MEMORY_CHANGE, while 0 there
// is PM_NOTICE. Passing one to the other module's calls compiles but reaches a different
// semaphore.
enum semevt_number { MEMORY_CHANGE = 0, ALERT_CHANGE = 1 };

#define SEMEVT_ERR_NOTINIT 1
#define SEMEVT_ERR_INVAL 2
#define SEMEVT_ERR_SEMNUM 4
#define SEMEVT_ERR_SEMOP 8
#define SEMEVT_ERR_POST 9
#define SEMEVT_ERR_TIMEOUT 10
// Lies above the shared lifecycle codes, which end at 18, so it cannot be mistaken for one of
// them.
#define SEMEVT_ERR_NOPOST 19
/* lifecycle codes are those of sem: 3, 5, 6, 11-18 */

MOX_API int semevt_create_attach(void);
MOX_API int semevt_create(void);
MOX_API int semevt_attach(void);
MOX_API int semevt_detach(void);
MOX_API int semevt_delete(void);
MOX_API int semevt_loadinfo(semevt_info* info);
MOX_API int semevt_createkeyf(semevt_info* info);
MOX_API int semevt_lock(void);
MOX_API int semevt_unlock(void);
MOX_API int semevt_loginit(void);
MOX_API void semevtlog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int semevt_logterm(void);

MOX_API int semevt_set(int id, int op);
MOX_API int semevt_wait(int id);
MOX_API int semevt_check(int id);
MOX_API int semevt_wait_timeout(int id, int tout);
MOX_API int semevt_set_evtcnt(void);
MOX_API int semevt_wait_evtcnt(int tout);
MOX_API int semevt_set_alert(void);
MOX_API int semevt_wait_alert(int tout);

/* ---- Common segment shm_cm ---- */
#define SHMCM_ERR_NOTINIT 1
#define SHMCM_ERR_INVAL 2
#define SHMCM_ERR_NOSPACE 3
#define SHMCM_ERR_NOTFOUND 4
#define SHMCM_ERR_XMLINIT 5
#define SHMCM_ERR_FTOK 6
#define SHMCM_ERR_SHMGET 7
#define SHMCM_ERR_SHMAT 8
#define SHMCM_ERR_SETTINGS 10
#define SHMCM_ERR_LOADCONF 11
#define SHMCM_ERR_BUFFER 12
#define SHMCM_ERR_LOCK 13
#define SHMCM_ERR_KEYF 14
#define SHMCM_ERR_KEYDIR 15
#define SHMCM_ERR_KEYFILE 16
#define SHMCM_ERR_POLICY 17
#define SHMCM_ERR_IPATH 18

MOX_API int shmcm_create(void);
MOX_API int shmcm_attach(void);
MOX_API int shmcm_detach(void);
MOX_API int shmcm_delete(void);
MOX_API int shmcm_loadinfo(shmcm_info* info);
MOX_API int shmcm_createkeyf(shmcm_info* info);
// Shared memory may be mapped at a different address in each process, so neither this address nor
// one derived from it may be stored in the segment or handed to another program. It is invalid
// once the segment is unmapped.
MOX_API int shmcm_getpointer(void** addr);
MOX_API int shmcm_lock(void);
MOX_API int shmcm_unlock(void);
MOX_API int shmcm_loginit(void);
MOX_API void shmcmlog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int shmcm_logterm(void);

// size goes by pointer, so its value may differ after the call; set it again before reusing the
// buffer.
MOX_API int shmcm_dump(void* buf, int* size);
MOX_API int shmcm_setipath(const char* ipath);
// No length is passed, so the call cannot know how much room there is. The buffer must take the
// longest value the segment field can hold, with its NUL; the same goes for the other text getters
// here.
MOX_API int shmcm_getipath(char* ipath);
MOX_API int shmcm_setversion(const char* version);
MOX_API int shmcm_getversion(char* version);
MOX_API int shmcm_setedition(const char* edition);
MOX_API int shmcm_getedition(char* edition);
MOX_API int shmcm_setaction(int action, const char* acttype, const char* name);
MOX_API int shmcm_getaction(int* action, char* acttype, char* name);
MOX_API int shmcm_setactstat(int actstat);
MOX_API int shmcm_getactstat(int* actstat);
MOX_API int shmcm_setratio(int ratio, int rperiod);
MOX_API int shmcm_getratio(int* ratio, int* rperiod);
MOX_API int shmcm_setrrest(int rrest);
MOX_API int shmcm_getrrest(int* rrest);
MOX_API int shmcm_setpinfo(const char* type, int pid, const char* epath, int recover, int retry);
MOX_API int shmcm_getpinfo(const char* type, int* pid, char* epath, int* recover, int* retry);
MOX_API int shmcm_sethealthcheck(const char* type, int stamp);
MOX_API int shmcm_gethealthcheck(const char* type, int* stamp);

/* ---- Event ring segment shm_evt_list / shm_evt_info ---- */
#define SHMEVT_ERR_NOTINIT 2
// This list starts at 2, and its lifecycle codes differ from those of shmcm: FTOK is 7 here and 6
// there.
#define SHMEVT_ERR_INVAL 3
#define SHMEVT_ERR_BUFFER 5
#define SHMEVT_ERR_XMLINIT 6
#define SHMEVT_ERR_FTOK 7
#define SHMEVT_ERR_SHMGET 8
#define SHMEVT_ERR_SHMAT 9
#define SHMEVT_ERR_SETTINGS 14
#define SHMEVT_ERR_LOADCONF 15
#define SHMEVT_ERR_LOCK 16
#define SHMEVT_ERR_KEYF 17
#define SHMEVT_ERR_KEYDIR 18
#define SHMEVT_ERR_KEYFILE 19
#define SHMEVT_ERR_POLICY 20
#define SHMEVT_ERR_IPATH 21
/* Critical section 36 or 37 not entered: time-out, or the cluster semaphore set is
 * missing in this process or was removed. Nothing in the ring was touched. */
#define SHMEVT_ERR_LOCKED 22
// Has its own code apart from 22, so a reader can tell an empty answer from a ring it could not
// lock.
#define SHMEVT_ERR_NOEVENT 23

MOX_API int shmevt_create(void);
// The ring is guarded by sections 36 and 37 of the cluster semaphore set, so the process needs
// that set as well; without it, ring operations can end in SHMEVT_ERR_LOCKED.
MOX_API int shmevt_attach(void);
MOX_API int shmevt_detach(void);
MOX_API int shmevt_delete(void);
MOX_API int shmevt_loadinfo(shmevt_info* info);
MOX_API int shmevt_createkeyf(shmevt_info* info);
MOX_API int shmevt_getpointer(void** addr);
MOX_API int shmevt_lock(void);
MOX_API int shmevt_unlock(void);
MOX_API int shmevt_loginit(void);
MOX_API void shmevtlog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int shmevt_logterm(void);

MOX_API int shmevt_setevt(const shm_evt_info* info);
MOX_API int shmevt_getcurevtcnt(uint32_t* cnt);
MOX_API int shmevt_getevtid(uint32_t* seqno, uint32_t* eventid);
// seqno is const here, unlike in shmevt_getevtid, so this call does not advance the caller's
// position.
MOX_API int shmevt_getevtinfo(const uint32_t* seqno, shm_evt_info* info, int* size);
MOX_API int shmevt_dump(void* buf, int* size);
// Each lock has an unlock of its own kind: rwlock goes with rwunlock, rolock with rounlock. On a
// nonzero result the lock is not held and must not be released.
MOX_API int shmevt_rwlock(int tout);
MOX_API int shmevt_rolock(int tout);
MOX_API int shmevt_rwunlock(void);
MOX_API int shmevt_rounlock(void);

/* ---- Outside-clusterware group segment shm_osm_* ---- */
/* Also fetched by name with dlopen("libmoxipc.so.1.0") + dlsym. */
#define SHMOSM_ERR_NOTINIT 1
#define SHMOSM_ERR_INVAL 2
#define SHMOSM_ERR_NOTFOUND 3
#define SHMOSM_ERR_BUFFER 4
#define SHMOSM_ERR_XMLINIT 5
#define SHMOSM_ERR_FTOK 6
#define SHMOSM_ERR_SHMGET 7
#define SHMOSM_ERR_SHMAT 8
#define SHMOSM_ERR_GRPFULL 11
#define SHMOSM_ERR_SETTINGS 12
#define SHMOSM_ERR_LOADCONF 13
#define SHMOSM_ERR_EXIST 14 /* group already exists; its id is still given back */
#define SHMOSM_ERR_RANGE 17
#define SHMOSM_ERR_LOCK 18
#define SHMOSM_ERR_KEYF 19
#define SHMOSM_ERR_KEYDIR 20
#define SHMOSM_ERR_KEYFILE 21
#define SHMOSM_ERR_POLICY 22
#define SHMOSM_ERR_IPATH 23
#define SHMOSM_ERR_ENUM 24
#define SHMOSM_ERR_TOOLONG 25
#define SHMOSM_ERR_NOMEM 26
#define SHMOSM_ERR_NOSEG 27
/* Critical section 38 could not be entered (cluster semaphore set missing in this
 * process, or removed); nothing in the segment was touched. */
#define SHMOSM_ERR_CRIT 28

// Callers that look these functions up with dlsym use their own copy of the prototype. Neither
// compiler nor linker notices if a name or parameter changes here, so both must stay stable.
MOX_API int shmosm_create(void);
MOX_API int shmosm_attach(void);
MOX_API int shmosm_detach(void);
MOX_API int shmosm_delete(void);
// The only loadinfo with a second parameter, so it cannot share a function pointer type with the
// others.
MOX_API int shmosm_loadinfo(shmosm_info* info, int count_servers);
MOX_API int shmosm_createkeyf(shmosm_info* info);
MOX_API int shmosm_getpointer(void** addr);
MOX_API int shmosm_lock(void);
MOX_API int shmosm_unlock(void);
MOX_API int shmosm_loginit(void);
MOX_API void shmosmlog(int level, const char* src, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
MOX_API int shmosm_logterm(void);

// On SHMOSM_ERR_EXIST gid is valid as well, so a caller that only needs the group can treat 14
// like 0.
MOX_API int shmosm_addgrp(const char* gname, int* gid);
MOX_API int shmosm_enumgrp(char* buf, int* size);
MOX_API int shmosm_getmaxgrpnum(int* num);
MOX_API int shmosm_getmaxmemnum(int* num);
MOX_API int shmosm_getcurgrpnum(int* num);
MOX_API int shmosm_setpid(int gid, int pid);
MOX_API int shmosm_getpid(int gid, int* pid);
MOX_API int shmosm_setpname(int gid, const char* pname);
MOX_API int shmosm_getpname(int gid, char* pname);
MOX_API int shmosm_getgname(int gid, char* gname);
MOX_API int shmosm_getgid(const char* gname, int* gid);
MOX_API int shmosm_setmemberid(int gid, int svid, int mid);
MOX_API int shmosm_getmemberid(int gid, int svid, int* mid);
// Data is addressed by group and server together; the same svid under another gid is a different
// entry. The length goes in by value here, while the getter takes it by pointer.
MOX_API int shmosm_setpubdata(int gid, int svid, const void* data, int len);
MOX_API int shmosm_getpubdata(int gid, int svid, void* buf, int* size);
MOX_API int shmosm_setpridata(int gid, int svid, const void* data, int len);
MOX_API int shmosm_getpridata(int gid, int svid, void* buf, int* size);
MOX_API int shmosm_dump(void* buf, int* size);
