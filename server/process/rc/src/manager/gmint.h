// Group manager internals: configuration access, name and id conversions, the group state
// in the resource-management segment, the worker registry and talk client, the state
// broadcasts, the synchronisation with peers and the timeout ratio.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "moxapi.h"

// Configuration access.
struct RC_XMLGETVALS {
    char path[1024];
    int type;
    void* buff;
    int size;
    const char* defv;
};
int rc_xmllib_getvalues(RC_XMLGETVALS* vals);
int rc_xmllib_enumvalue(const char* path, char* block, int* size);
int rc_xmllib_getmoxname(const char* path, const char* name, MOX_NAME* out);
int rc_xmllib_sortmoxname(const void* a, const void* b);
int rc_xmllib_sortmdwork(const void* a, const void* b);
// Parameter-value lists (MOX_VALUE records back to back; the caller frees the buffer).
int rc_gmint_getmoxvals(const char* toppath, const char* srvname, void** odata, int* osize);
int rc_gmint_getmoxval(const char* toppath, int num, const char* srvname, MOX_VALUE** out,
                       int offset);
int rc_gmint_getmoxval_multi(const char* toppath, const char* elem, const char* item,
                             const char* srvname, int elemsize, MOX_VALUE** out, int offset);
// One integer setting, or `def` when it cannot be read (logged by the caller's rule).
int rc_get_int(const char* path, int* value);
int rc_get_str(const char* path, char* buf, int size);

// Conversions.
int rc_gmint_chgsrvtype(const char* srvname, char* srvtype);
int rc_gmint_chggrptype(const char* grpname, char* grptype);
int rc_gmint_chgrsctype(const char* rscname, char* rsctype, char* grpname);
int rc_gmint_chgmontype(const char* monname, char* montype);
int rc_gmint_chgictype(const char* icname, char* ictype);
int rc_gmint_chgnptype(const char* npname, char* nptype);
int rc_gmint_chgsrvname(int id, char* name);
// Puts a configured server name into a caller's 256-byte buffer; 0, or RC_ERROR_XML (traced
// "server name is too long. (%s)") when it does not fit, since cut it names another server.
int rc_put_srvname(char* srvname, const std::string& name);
int rc_gmint_chgsrvid(const char* name, int* id);
int rc_gmint_chgsrvgrp_srvid(const char* name, const char* srvgrpname, int* id);

// Initialisation and group state.
extern std::atomic<int> rc_grpint_apiclflg;
extern int rc_grpint_apiclcnt;
extern int rc_gmthrd_apiclcnt;
extern std::mutex rc_grpint_api_cl_mutex;
extern std::mutex rc_grpint_api_gm_mutex;
extern std::mutex rc_grpint_grp_op_mutex;
extern std::mutex rc_grpint_grp_th_mutex;
int rc_gmint_init(void);
int rc_gmint_term(void);
int rc_gmint_grpinitshm(void);
int rc_gmint_querygrp_act(char** list);

// Worker registry and talk client.
enum _CALLMODE { THINFO_THREADCALL = 0, THINFO_FUNCCALL = 1 };
struct THINFO {
    THINFO* next;
    char grpname[32];
    char rscname[32];
    char srvname[256];
    char orgsrvname[256];
    int grpenv;
    int fopending;
    int bskip;
    int bdepwait;
    int bcanceldepwait;
    int oldrscstat;
    int oldrscsvpri;
    int reserved;
    void* rscareas;
    _CALLMODE callmode;
    pthread_t th;
    pthread_t reserve1;
    int norel;
};
extern THINFO rc_grpint_thinfo;
extern THINFO* rc_grpint_thinfo_head;
int rc_thinfo_new(THINFO** pinfo);
void rc_thinfo_add(THINFO* pinfo);
THINFO* rc_thinfo_get(const char* grpname);
void rc_thinfo_del(const char* grpname, int block);
int rc_thinfo_del_if_not_fopending(const char* grpname, int block);
int rc_thinfo_set_fo_pending(const char* grpname);
int rc_apiclw_rc_talk(const char* host, void* in, int isize, void* out, int* osize);
clock_t rc_tickcount(void);

// Broadcasts and queries.
int rc_gmint_setgrpsrv(const char* grpname, const char* srvname);
int rc_gmint_setgrpsrv_kick(const char* grpname, const char* srvname);
// A peer seen again: for every group this server does not run, the peer's own record of it
// where the group is active there (a thread of the broadcast set).
int rc_gmint_grpsrv_learn_kick(const char* peer);
int rc_gmint_setrscsrv(const char* grpname, const char* rsctype, const char* rscname,
                       const char* srvname);
int rc_gmint_setrscsrv_kick(const char* grpname, const char* rsctype, const char* rscname,
                            const char* srvname);
int rc_gmint_setgrpflg(const char* grpname, int grpflag);
int rc_gmint_setfstopflg(int fstopflag);
int rc_gmint_setevent(const MOX_EVT_INFO* idata);
int rc_gmint_getsrvflg(const char* srvname, int nocmn, int* pisolated, int* pwstat, int* phstat);
int rc_gmint_getbwflg(const char* srvname, int* pbwflag);
int rc_gmint_setevt_one(const MOX_EVT_INFO* info);

// Synchronisation with peers.
extern std::atomic<int> rc_grpint_shmsync;
extern std::atomic<int> rc_grpint_shmsync2;
extern std::atomic<int> rc_grpint_shmsync3;
extern std::atomic<int> rc_osmint_shmsync;
int rc_gmint_grpshmsyncC(void);
int rc_gmint_grpshmsyncC2(void);
int rc_gmint_grpshmsyncC3(void);
int rc_gmint_osmshmsyncC(void);
int rc_gmint_grpshmsyncS(void** odata, int* odatasize);
int rc_gmint_grpshmsyncS2(void** odata, int* odatasize);
int rc_gmint_grpshmsyncS3(void** odata, int* odatasize);
int rc_gmint_osmshmsyncS(int ocwgrpid, void** odata, int* odatasize);
int rc_gmint_set_ocwminfo(const MOX_OCW_MINFO* pocwminfo);

// Timeout ratio and failover counters.
int rc_gmint_setratio(int ratio, int time);
// Whether the countdown of the ratio period still runs.
bool rc_gmint_ratio_counting(void);
// Stops and joins the countdown of the ratio period (the end of the run).
void rc_gmint_ratio_join(void);
// Joins the broadcasts' talks that were not waited for (at the end of the run).
void rc_gmint_bcast_join(void);
int rc_gmint_resetfocnt(const char* grpname);
int rc_gmint_reset_rsc_focnt(const char* grpname, const char* rsctype, const char* rscname);

// Instructions to the resource monitor (16 start, 17 resume, 32 stop, 33 suspend, 144/160
// simulated failure on/off).
int rc_gmint_setmoninstruct(const char* monname, int instruct, unsigned int wait);
int rc_gmint_setallmoninst_noact(const char* monname, int instruct);
int rc_gmint_setmoninstruct_of_rsc(const char* rscname, int instruct);
int getrsc_from_mon(const char* monname, char* rscname, int* rscstat);

// Repairs of the current servers: groups online or starting here get this server on every
// live server; resources follow their group's server in this segment.
int rc_gmint_checkgrp_csv(void);
int rc_gmint_checkrsc_csv(void);

#include <functional>
#include <string>
#include <vector>
// The first attribute values of the elements at `path`, in configuration order: 0, the
// configuration library's 4 when nothing matches, another of its codes on failure, or
// RC_ERROR_ALLOC. Traces "xmllib_enum_value(%s) failed(%#x)." for codes other than 4.
int rc_enum_names(const char* path, std::vector<std::string>* names);

// Names of the resources of a group, or of all groups for "", through the resource
// enumeration handler; 0 or its code.
// Names of a string-block answer of the resource-management segment (shmrm_enumgrp's form);
// RC_ERROR_SHM with "<what>() failed(%#x)." traced when the segment refuses.
int rc_segment_names(const std::function<int(char*, int*)>& enumf, std::vector<std::string>* out,
                     const char* what);
int rc_enum_rsc_names(const char* grpname, std::vector<std::string>* names);

// Group queries and checks.
struct RC_QUERYGRPEXC_ENTRY {
    char grpname[32];
    char srvname[256];
};
static_assert(sizeof(RC_QUERYGRPEXC_ENTRY) == 288);
// `num` entries follow the count: 4 + 288 x num bytes in all.
struct RC_QUERYGRPEXC {
    int32_t num;
};
inline RC_QUERYGRPEXC_ENTRY* rc_querygrpexc_entry(RC_QUERYGRPEXC* list, int i) {
    return reinterpret_cast<RC_QUERYGRPEXC_ENTRY*>(reinterpret_cast<char*>(list) + 4) + i;
}
int rc_gmint_querysrv_up(char** srvnames);
int rc_gmint_querygrp_exc(RC_QUERYGRPEXC* grplist, int* grplistSize, int* srvflagsEN,
                          int* srvflagsEH, int* srvflagSize);
int rc_gmint_querygrp_exc_srvdown(RC_QUERYGRPEXC* grplist, int* grplistSize, int* srvflagsEN,
                                  int* srvflagsEH, int* srvflagSize);
int rc_gmint_checkgrp_hi(const char* grpname, int* grpstat, char* srvname);
int rc_gmint_checkgrp_lo(const char* grpname, int* grpstat, char* srvname);
int rc_gmint_checkgrp_exc(const char* excgrpname);
int rc_gmint_checkgrp_stat(int* ponline);
// Live migration of a virtual-machine group: 0 with `pmigstat` 0 when its migratable vm
// resources are all online, 1 when one is not (or it has none); else one of these codes.
#define RC_ERROR_MIGRATE_MIXED 0x8000046    // migratable and non-migratable vm resources
#define RC_ERROR_MIGRATE_TYPE 0x8000047     // not a "virtualmachine" group
#define RC_ERROR_MIGRATE_NONE 0x8000048     // no migratable vm resource
#define RC_ERROR_MIGRATE_OFFLINE 0x8000049  // an active group's vm resources are not online
int rc_gmint_checkgrp_migrate(const char* grpname, int* pmigstat);
// One talk request naming an object with a 4-byte integer reply (subcodes 2-6).
int rc_gmint_talk_int(const char* srvname, int code, const char* name, int* value);
// The settings of a group that the checks and target choices read.
struct RcGrpInfo {
    uint32_t failover = 0;
    int exclusive = 0;
    std::vector<int32_t> policy;
};
int rc_grp_info_read(const char* grpname, RcGrpInfo* info);
int rc_enum_grp_names(std::vector<std::string>* names);

// Operations on this and other servers (`pth` null: detached, or run in the caller's
// thread for the "other" forms; else a joinable thread whose result is the outcome).
int rc_gmint_strtgrpmine(const char* grpname, int grpenv, int svdn, int hi, pthread_t* pth,
                         int block, int bskip);
int rc_gmint_strtrscmine(const char* grpname, const char* rscname, int grpenv, int hi,
                         pthread_t* pth);
int rc_gmint_stopgrpmine(const char* grpname, int grpenv, pthread_t* pth);
int rc_gmint_stoprscmine(const char* grpname, const char* rscname, int grpenv, pthread_t* pth);
int rc_gmint_movegrpmine(const char* grpname, int grpenv, pthread_t* pth);
int rc_gmint_strtgrpmine_kick(const char* grpname, int grpenv, int svdn, int hi);
int rc_gmint_movegrpmine_kick(const char* grpname, int grpenv);
int rc_gmint_stopgrpmine_kick(const char* grpname, int grpenv);
int rc_gmint_strtgrpother_kick(const char* srvname, const char* grpname, int grpenv);
int rc_gmint_strtgrpother(const char* srvname, const char* grpname, int grpenv, pthread_t* pth);
int rc_gmint_stopgrpother(const char* srvname, const char* grpname, int grpenv, pthread_t* pth);
int rc_gmint_stoprscother(const char* srvname, const char* rscname, int grpenv, pthread_t* pth);
int rc_gmint_movegrpother(const char* srvname, const char* grpname, const char* rscname, int grpenv,
                          pthread_t* pth);
int rc_gmint_startmonmine(const char* monname, unsigned int wait);
int rc_gmint_stopmonmine(const char* monname, unsigned int wait);
int rc_gmint_suspendmonmine(const char* monname, unsigned int wait);
int rc_gmint_resumemonmine(const char* monname, unsigned int wait);
int rc_gmint_simustartmonmine(const char* monname, unsigned int wait);
int rc_gmint_simustopmonmine(const char* monname, unsigned int wait);
// The outcome of an operation's joinable thread.
int rc_gmint_join(pthread_t th);
// Takes a joinable thread that no caller waits for; rc_gmint_owned_join joins every one
// (at the end of the run, including those they start meanwhile).
void rc_gmint_adopt(pthread_t th);
void rc_gmint_owned_join(void);

// Target choice.
// The failover threshold of a resource (code 5: its "act/fo") or a monitor (code 6).
int rc_fo_threshold(int code, const char* objname, uint32_t* threshold);
// Whether a candidate with failover count `cnt` and exclusion counts `en`/`eh` replaces the
// best so far (`first`: none yet); RC_ERROR_OTHER for an invalid exclusive value.
int rc_fo_take(int exclusive, int en, int eh, bool first, int cnt, int best_cnt, int best_en,
               bool* take);
int rc_gmint_getrscfonode(const char* grpname, const char* rscname, char* srvname);
int rc_gmint_getmonfonode(const char* grpname, const char* monname, char* srvname,
                          unsigned int opt);
int rc_gmint_getmvnode(const char* grpname, char* srvname, const char* errsrvname);

// Dependency waits of a start (groups it depends on online) and of a stop during a server
// or cluster stop (groups of its stop list offline); 0 lets the operation go on.
int rc_gmint_grpdepend_startwait(const char* grpname, THINFO* pthinfo);
int rc_gmint_grpdepend_stopwait(const char* grpname, THINFO* pthinfo);
int rc_gmint_cancel_grpwait(const char* grpname, int opt);

// Time information: start and stop times of groups and resources recorded in the
// registry, and the talk replies of the server, group/resource and monitor times.
int rc_gmint_setgrptime(const char* grpname, int bstart);
int rc_gmint_setrsctime(const char* rscname, int bstart);
int rc_gmint_getevttime_srv(int type, void* odata);
int rc_gmint_getevttime_grp(int type, const char* grpname, void** odata, int* odatasize);
int rc_gmint_getevttime_mon(int type, const char* monname, void** odata, int* odatasize);

// Names listed by an enumeration handler (rc_api_enum_srv, _grp, _mon) called with an
// empty request, in its order; 0 or its code.
int rc_enum_list_names(int (*lister)(void*, int, void**, int*), std::vector<std::string>* names);

// Runs the final action of a server-action option (2 halt, 3 reboot, 8-15 the others) on
// this server at once; RC_ERROR_SOMEERROR when it fails.
int rc_gmint_srv_action(int opt);

// Forced stop of a server seen down (group null: a server-down notice; else the failover of
// that group), then its forced-stop script: 0, RC_ERROR_SHM for an unknown server,
// RC_ERROR_OTHER when the stop failed. The script alone: 0 or its failure code.
int rc_gmint_srv_forcestop(const char* srvname, const char* grpname);
// The same before a start of the group `grpname` that the lost server held: false when the
// forced stop is on and the server has not been forced off in this life (the stop failed,
// or the server-down call it was left to has not succeeded); the group is then not to be
// started, and the failure of its failover has been raised.
bool rc_gmint_srv_forcestop_lets_start(const char* srvname, const char* grpname);
int rc_gmint_fstop_script(const char* srvname, const char* grpname);
// The same for a server lost before this server's first node map, whose groups are not
// known here: the call counts as a server-down notice and as a group failover alike.
int rc_gmint_srv_forcestop_unseen_groups(const char* srvname);
// A server seen online again: the mark of its failed forced stop no longer stands.
void rc_gmint_fstop_seen_again(const char* srvname);
struct RC_SRVMAP_ENTRY;
// Ends the forced-stop markers of a server seen online (its map entry) that were set while
// it was down; true when there were any.
bool rc_gmint_fstop_marks_end(RC_SRVMAP_ENTRY* e);
// Said once at start-up when the configuration leaves the forced stop off.
void rc_gmint_tell_forcestop_off();
int rc_gmint_alloc_envblk_fstopscript(const char* srvname, char** envblk);
void rc_gmint_free_envblk_fstopscript(char* envblk);
