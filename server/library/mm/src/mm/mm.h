// Private records, state and helpers of libmoxmm.
//
// The library lives in the resource monitor: mm_manager.cpp holds mm_init/mm_term and the
// parent thread that forks the child process (mm_child.cpp). Everything the child does runs
// in threads of its own: the outside-library link (mm_vulo.cpp) feeds events into the
// status rules (mm_status.cpp), which start one recovery thread per error transition
// (mm_action.cpp). mm_conf.cpp reads the settings and monitors once, before the fork; the
// child works on its own copy of all of this state.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mm_event_ids.h"
#include "mm_record.h"
#include "moxapi.h"
#include "moxlog.h"
#include "moxlog_event.h"

// ---- result codes ----
enum {
    MM_OK = 0,
    MM_NG = 1,
    MM_ERR_IPC = 3,
    MM_ERR_CONF = 5,
    MM_ERR_NOMEM = 6,
    MM_ERR_THREAD = 7,
    MM_ERR_LIB = 9,
    MM_ERR_VULO = 10,
    MM_ERR_XML = 12,
    MM_ERR_MUTEX = 14,
};

// ---- settings ----
struct MM_PROCESS_INFO {
    int recover;
    int retry;
    int waitexit;
};
struct MM_VULO_POLICY_INFO {
    char path[1024];
    char regfuncname[1024];
    char unregfuncname[1024];
    char getfuncname[1024];
    char statfuncname[1024];
    int keyid;
};
struct MM_SNMP_POLICY_INFO {
    uint16_t port;
};
struct MM_BMC_POLICY_INFO {
    uint16_t port;
    int int_wdtact;
    int tmo_beginact;
    int tmo_endact;
    int tmo_wdtact;
};
struct MM_POLICY_INFO {
    char insdir[1024];
    char type[32];
    char regfname[255];
    int machinemodel;
    int libmoxbmcinitflag;
    int regflock;
    int loglevel;
    int logsize;
    int th_stacksize;
    int monretry;
    int moninterval;
    int vulouse;
    int snmpuse;
    int disable_vulomsg;
    int disable_vulostat;
    int interval;  // microseconds
    int waitqsz;
    int resultqsz;
    MM_PROCESS_INFO procinfo;
    MM_VULO_POLICY_INFO vuloinfo;
    MM_SNMP_POLICY_INFO snmpinfo;
    MM_BMC_POLICY_INFO bmcinfo;
};

struct MM_MSGTYPE_INFO {
    char object[128];
    int objtype;
    char monitor[32];
    int execmd;
};

// Counters and the reconfirmation count are touched by several threads of the child (a
// status thread, the message threads, the monitor's recovery thread): atomics, so that a
// concurrent update is a lost count at worst, never a torn one.
struct MM_ACTION_INFO {
    pthread_t tid;
    char relname[1024];
    char reltype[32];
    int type;  // 1 rsc, 2 grp, 3 cls
    char grpname[32];
    int action;
    int naction;
    int noactflag;
    int final;
    int script;
    int restart;
    int fo;
    int migrateflag;
    int siteflag;
    char script_path[1024];
    int script_timeout;
    int preact_final;
    int preact_restart;
    int preact_fo;
    std::atomic<int> script_cur;
    std::atomic<int> final_cur;
    std::atomic<int> restart_cur;
    std::atomic<int> fo_cur;
};

enum { MM_MRWTYPE_VULO = 1, MM_MRWTYPE_SNMP = 2 };

struct MM_MRWCONF_INFO {
    char name[32];
    char target[1024];
    char object[128];
    int objtype;
    char monitor[32];
    int execmd;
    int interval;
    int timeout;
    int retry;
    std::atomic<int> retry_cur;
    int mrwtype;
    std::atomic<int> invalidflag;
    int performdeg;
    int predict;
    MM_ACTION_INFO act;
    vulo_event_info_t lastevt;
};

struct MM_MRWTYPE_INFO {
    int confnum = 0;
    std::unique_ptr<MM_MRWCONF_INFO[]> pconf;
    int typenum = 0;
    std::unique_ptr<MM_MSGTYPE_INFO[]> ptype;
};

// ---- queues ----
struct MM_QELEM {
    MM_QELEM* next;
    int size;
    void* data;
};
// The trap queue holds at most MM_TRAPQ_LIMIT datagrams: its reader takes one a poll tick,
// so a flood would otherwise keep every datagram it sends in memory. What a full queue
// refuses is counted in `dropped`; `dropping` marks a burst, which ends when it empties.
constexpr int MM_TRAPQ_LIMIT = 256;
struct MM_QUEUE {
    pthread_mutex_t mutex;
    MM_QELEM* head;
    MM_QELEM* tail;
    int count;
    unsigned long dropped;
    bool dropping;
};
struct MM_INTERNAL_QUEUE {
    MM_INTERNAL_QUEUE* next;
    MM_INTERNAL_QUEUE* last;
    vulo_event_info_t evtinfo;
};

enum __mm_vuloevttype__ {
    MM_EVTTYPE_UNKNOWN = 0,
    MM_EVTTYPE_GETMESSAGE = 1,
    MM_EVTTYPE_GETSTATUS = 2,
};

// ---- the outside library's entry points ----
extern "C" {
using mm_regfunc_t = int (*)(int key);
using mm_unregfunc_t = int (*)(void);
using mm_getfunc_t = int (*)(vulo_event_info* info, int flag);
using mm_statfunc_t = int (*)(unsigned long type, char* name, vulo_event_info* info);
}
struct MM_VULO_FUNC_INFO {
    void* lhdl;
    mm_regfunc_t regfunc;
    mm_unregfunc_t unregfunc;
    mm_getfunc_t getfunc;
    mm_statfunc_t statfunc;
};

// ---- process-wide state (the child inherits a copy) ----
extern MM_POLICY_INFO gmmpol;
extern MM_MRWTYPE_INFO gvulotypeinfo;
extern MM_MRWTYPE_INFO gsnmptypeinfo;
extern std::vector<MOX_RESULT> gpgrplist;
extern int ggrpnum;
extern char ghostname[256];
extern LOGLIB_OBJ* gpmmlog;
extern std::atomic<int> gmmexecflag;
extern std::atomic<int> gprntendflag;
extern std::atomic<int> gchldendflag;
extern std::atomic<int> gmrwstrtflag;
extern std::atomic<int> gmsgflag;
extern std::atomic<pid_t> gpid;
extern pthread_t gparenttid;
extern bool gparentexists;
extern int gipcinitflag;
extern int gapiclinitflag;
extern int glibmoxbmcinitflag;
// The BMC set-up's progress (mm_bmc.cpp); read by the watchdog refresher at every tick.
extern std::atomic<int> gbmcinitflag;
extern bool gxmlinitflag;
extern bool greginitflag;

extern pthread_attr_t gmmparentattr;
extern pthread_attr_t gmmchildattr;
extern pthread_attr_t gmmsyncerractattr;
extern bool gattrinitflag;

extern pthread_mutex_t ginitmutex;
extern pthread_cond_t ginitcond;
extern pthread_mutex_t gchldmutex;
extern pthread_cond_t gchldcond;
extern pthread_mutex_t gmsgmutex;
extern pthread_cond_t gmsgcond;
extern pthread_mutex_t gbmcwdtmut;
extern pthread_cond_t gbmcwdtcond;
extern pthread_mutex_t gwaitqmutex;
extern pthread_mutex_t grsltqmutex;
extern pthread_mutex_t gvuloapimutex;
extern pthread_mutex_t gmutexgrplist;

extern MM_VULO_FUNC_INFO gvulofunc;
extern MM_INTERNAL_QUEUE* gpwaitqueue;
extern MM_QUEUE gtrapqueue;

// A condition signalled by a thread once it has set itself up; the flag keeps a wake-up
// that comes before the wait (or a spurious one) from being taken for the wrong thread.
extern bool ginitsignalled;
extern bool gchldsignalled;
// Set by the child's SIGUSR1 handler; the line about it is written by the main thread.
extern std::atomic<int> gchildsignal;

// ---- logging ----
#define MMLOG(level, ...) log_write(gpmmlog, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a line written in a lambda: it names the function the lambda belongs to.
#define MMLOG_AS(func, level, ...) \
    log_write(gpmmlog, (level), 0, __FILE__, __LINE__, (func), __VA_ARGS__)
template <class E, class... A>
requires(!std::is_integral_v<E>) int mm_event(E, const char* file, int line, const char* func,
                                              A... args) {
    return log_write(gpmmlog, MOXLOG_LEVEL_EVENT, moxlog::checked_id<E, A...>(), file, line, func,
                     nullptr, args...);
}
#define MMEVENT(id, ...) mm_event((id), __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

// ---- manager (mm_manager.cpp) ----
extern "C" int mm_loginit(void);
int mm_setparentthattr(pthread_attr_t* attr);
int mm_setchildthattr(pthread_attr_t* attr);
int mm_setsyncerractthattr(pthread_attr_t* attr);
// `signalled` is the flag of the pair, set by the created thread under the mutex.
int mm_pthread_create_cond_timedwait(pthread_t* thread, pthread_attr_t* attr, void* (*start)(void*),
                                     void* arg, pthread_cond_t* cond, pthread_mutex_t* mutex,
                                     const struct timespec* abstime, bool* signalled);
int mm_sendmaincondsig(void);
int mm_sendchldcondsig(void);
int mm_sendmsgcondsig(void);
int mm_sendbmcwdtcondsig(void);
int mm_waitmsgcondsig(void);
int mm_pr_erract(const MM_PROCESS_INFO* info, int count, int* endflag);
int mm_parent_main(pid_t pid);
void mm_from_signal_recv(int sig, siginfo_t* info, void* ctx);
// The value the child's SIGUSR1 carries: ready, or ending without having got ready.
enum { MM_SIG_READY = 1, MM_SIG_ENDING = 2 };
void mm_to_signal_recv(int sig);
// Sleeps `us` microseconds; false when `gchldendflag` left -1 first (checked every 10 ms at
// most, so that a stop never waits out a long tick).
bool mm_tick(long us);

// ---- settings (mm_conf.cpp) ----
int mm_getconfig(void);
int mm_getvulomsgtype(void);
int mm_getsnmpmsgtype(void);
int mm_getmrwconfig(void);
int mm_getactconfig_monsep(const char* type, const char* name, MM_ACTION_INFO* act);
int mm_check_hostname(const char* ip, char* hostname);
void mm_free_tables(void);

// ---- child process (mm_child.cpp) ----
int mm_child_main(void);

// ---- outside library (mm_vulo.cpp) ----
int mm_getvulofunction(void);
void mm_closevulofunction(void);
int mm_vulo_queue_register(void);
int mm_vulo_queue_unregister(void);
int mm_vulo_message_get(vulo_event_info_t* info, int* libret);
int mm_vulo_status_get(vulo_event_info_t* info, int* libret);
void* mm_msgqueuemon_thread(void* arg);
void* mm_internalmon_thread(void* arg);
void* mm_pollingmon_thread(void* arg);
// The category name of a message's number: the first outside-service type with that
// number, at most 31 characters; "-" when none has it.
void mm_vulo_category(uint32_t v_type, char out[32]);

// ---- queues and status (mm_status.cpp) ----
int mm_queue_create(MM_QUEUE* q);
// 0 queued; MM_QUEUE_FULL dropped on a full queue (logged once a burst); MM_ERR_NOMEM.
constexpr int MM_QUEUE_FULL = 1;
int mm_queueing(MM_QUEUE* q, const void* data, int size);
int mm_dequeueing(MM_QUEUE* q, void** data, int* size);
int mm_queue_destroy(MM_QUEUE* q);
int mm_waitq_queueing(const vulo_event_info_t* info);
int mm_waitq_dequeueing(MM_INTERNAL_QUEUE** elem);
void mm_waitq_free_all(void);
int mm_setmrwstatus(int kind, const vulo_event_info_t* info, int result, MM_MRWCONF_INFO** list);
int mm_setsinglemrwstatus(int kind, int result, MM_MRWCONF_INFO* mon, int next);
int mm_mrw_reload_actcnt(MM_MRWCONF_INFO* mon);
int mm_mrw_reset_actcnt(MM_MRWCONF_INFO* mon);
int mm_ch_cls_erract(MM_MRWCONF_INFO** list);
int mm_ch_cls_single_erract(MM_MRWCONF_INFO* mon);
// Waits, at most 10 s, for the recovery actions the monitoring threads started (each ends
// at its next attempt once the child ends) and joins them; false when one still runs,
// stuck in a request or a script: it is left to the child's exit, and what it uses (the
// API client, the BMC library) must stay up until then.
bool mm_erract_join(void);
int mm_inter_ch_cls_single_erract(MM_MRWCONF_INFO* mon, pthread_attr_t* attr);
int mm_ch_vulo_erract(const vulo_event_info_t* info);

struct MM_MRWERR_INFO {
    const MM_MSGTYPE_INFO* type;
    int nextstat;
    int traptype;
};
int mm_multimon_action(const MM_MRWERR_INFO* trap, MM_MRWCONF_INFO* table, int count);

// ---- recovery (mm_action.cpp) ----
int mm_isrecovery(MM_MRWCONF_INFO* mon);
void* mm_action_thread(void* arg);
int mm_act_exec_script(MM_MRWCONF_INFO* mon);
int mm_execfile_preact(MM_MRWCONF_INFO* mon, int step);
int mm_act_rsc_restart(MM_MRWCONF_INFO* mon);
int mm_act_grp_restart(MM_MRWCONF_INFO* mon);
int mm_act_rsc_fo(MM_MRWCONF_INFO* mon);
int mm_act_grp_fo(MM_MRWCONF_INFO* mon);
int mm_act_rsc_stop(MM_MRWCONF_INFO* mon);
int mm_act_grp_stop(MM_MRWCONF_INFO* mon);
int mm_act_cls_stop(MM_MRWCONF_INFO* mon);
int mm_act_sys_stdn(MM_MRWCONF_INFO* mon);
int mm_act_sys_reboot(MM_MRWCONF_INFO* mon);
int mm_act_other(MM_MRWCONF_INFO* mon);

// ---- SNMP traps (mm_snmp.cpp, mm_trap.cpp) ----
// A whole decimal number from 1 to 65535.
bool mm_parse_port(std::string_view text, uint16_t* port);
int mm_snmp_callback(char* buf, int size);
int mm_snmp_init(MM_MRWCONF_INFO* table, int count);
int mm_snmp_main(MM_MRWCONF_INFO* table, int count);
int mm_snmp_term(MM_MRWCONF_INFO* table, int count);
int mm_snmp_monqueue(MM_MRWERR_INFO* out, int seconds);
void* mm_snmp_thread(void* arg);
// One BER element header at `pos`, read no further than `end`: the position of its value,
// or null when the header does not lie within the bytes.
uint8_t* mm_ber_getvalue(uint8_t* pos, const uint8_t* end, int* tag, unsigned long* len);
// The kind of one received datagram (the BMC message's NUL may be written into it): at
// support level 3 16 to 20, otherwise 0 for a BMC notice; 12 for anything else.
int mm_bmc_chktrap(uint8_t* pdu, int size);
// The server whose BMC last reported a fatal error without data.
extern char excludesvr[256];

// ---- BMC cooperation (mm_bmc.cpp) ----
int mm_bmc_init(MM_MRWCONF_INFO* table, int count);
int mm_bmc_term(MM_MRWCONF_INFO* table, int count);
int mm_bmc_setallip(MM_MRWCONF_INFO* table, int count, int flag);
int mm_bmc_setiofencslot(int flag);
int mm_bmc_beginfo(void* unused);
int mm_bmc_endfo(void* unused);
int mm_bmc_waitfo(void);
// The refresher in a thread of its own, once it has signalled its start; it ends at the
// next tick after mm_bmc_stop_waitfo, or by itself when the set-up is no longer complete.
int mm_bmc_start_waitfo(pthread_t* tid);
void mm_bmc_stop_waitfo(void);
extern bool gbmcwdtsignalled;
