// Resource monitor moxrm: the daemon's records, process-wide state and functions.
//
// main (rm_main.cpp) reads settings (rm_xml.cpp) and monitors (rm_monconf.cpp, checked in
// rm_monchk.cpp), registers them in the resource-management segment (rm_shmrm.cpp), starts
// its fixed threads (rm_thread.cpp) and agents (rm_agentlist.cpp) and joins the process-manager
// notice thread, whose stop sequence (rm_pmnotice.cpp) releases everything. Scripts and process
// helpers live in rm_script.cpp, rm_proc.cpp and rm_eidir.cpp; monitor programs run through
// rm_exec.cpp in the monitor threads of rm_monitor.cpp, whose failures go through the
// recovery chain (rm_recovery.cpp, rm_action.cpp); rm_monctl.cpp starts and stops them
// and serves the control daemon's instructions; rm_elog.cpp collects error logs.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

#include "cs_worker.h"
#include "moxapi.h"
#include "moxlog.h"
#include "moxmm.h"
#include "rm_event_ids.h"

// Result codes of the daemon's functions.
#define RM_OK 0
#define RM_INVALID 3
#define RM_NOMEM 7
#define RM_CANCELLED 8
#define RM_NG 10

#define RM_TYPE "rm"
#define RM_INST_IDLE 0x8000
#define RM_INST_START 16
#define RM_INST_RESUME 17
#define RM_INST_STOP 32

struct RM_MON_INFO;
typedef void* (*RM_MONFUNC)(void*);

// One of the daemon's threads on a cs::Worker, owned by the slot that started it. The owner
// asks it to stop; the thread sees the request at its stop checks, where its end step (its
// clean-up, run once) runs before it goes. It "leaves" when it is done with what the owner
// may free, at the latest when its body returns; the owner waits for that within its limit
// and then joins. An owner that waited in vain keeps the object: the thread is left to the
// process's exit with everything it still touches.
class RmThread {
  public:
    RmThread() = default;
    RmThread(const RmThread&) = delete;
    RmThread& operator=(const RmThread&) = delete;

    // Starts `func(param)`, retried while the system refuses (the policy's count and
    // pause); RM_OK or RM_NG.
    int start(RM_MONFUNC func, void* param);
    pthread_t tid() const { return tid_.load(); }

    // The thread's side.
    void set_end_step(void (*step)(void*), void* arg);
    void entered();
    // True when a stop was requested; the end step has then run.
    bool stop_check();
    // Sleeps up to `limit`; true when a stop was requested (at once or meanwhile).
    bool sleep_or_stop(std::chrono::milliseconds limit) { return worker_.wait_stop(limit); }
    void run_end_step();
    void leave();

    // The owner's side.
    void wait_entered();
    void request_stop() { worker_.request_stop(); }
    bool stop_requested() const { return worker_.stop_requested(); }
    // 0 once the thread left, else 14 after `timeout_us` microseconds (0: no limit).
    int wait_left(long long timeout_us);
    // Gives the thread up after a wait in vain, as the daemon's stop does: from then on its
    // end step never runs and its stop checks end it, so a thread that wakes late (one held
    // for ever by a kernel call, say) touches nothing the owner has moved on from; it is left
    // to the process's exit. False when it left meanwhile: the owner may join it after all.
    bool abandon();
    // The thread's side: true once its owner gave it up; it then leaves without a write.
    bool abandoned() const { return abandoned_.load(); }
    bool returned();
    // Waits until the body returned, up to `until`; true when it did (and it is joined).
    bool join_by(std::chrono::steady_clock::time_point until);
    void join() { worker_.join(); }

  private:
    cs::Worker worker_;
    std::atomic<pthread_t> tid_{0};
    std::atomic<bool> abandoned_{false};
    // Touched by the thread only.
    void (*end_step_)(void*) = nullptr;
    void* end_arg_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool left_ = false;
    bool returned_ = false;
};

struct RM_THREAD_INFO {
    pthread_t tid;
    pid_t pid;
    RmThread* pref;  // set while a thread is owned; null once it is joined
};

struct RM_MONSRV_INFO {
    int ntype;
    int nprio;
    RM_MONSRV_INFO* pnext;
};

typedef int (*RM_ACTFUNC)(RM_MON_INFO*);

struct RM_MONRSC_INFO {
    char szname[32];
    char sztype[32];
    char szcpbin[1024];
    int nwaystart;
    int nwaystop;
    char sztargetrsc[32];
    unsigned ntiming;
    unsigned nintv_r;
    unsigned nintv;
    unsigned ntmot_r;
    unsigned ntmot;
    unsigned nretry;
    char szreltype[32];
    char szrelname[32];
    unsigned naction;
    unsigned nscript_max;
    int nscript_cur;
    unsigned nrestart_max;
    int nrestart_cur;
    unsigned nfo_max;
    int nfo_cur;
    unsigned nfinal_max;
    int nfinal_cur;
    int npreact_cur;
    int nfstwait;
    int nexctrl;
    int ndlrate;
    int nprio;
    int nsysdn_c;
    int nsysdn_l;
    int bmaxsysdn;
    int bmltag;
    int skipactflag;
    int erractflag;
    int bfstcall;
    int migflag;
    int dumpflag;
    int stopgrp;
    int migtimeout;
    int errinfo;
    int errinfotiming;
    int errinfoto;
    int errinfonum;
    int performflag;
    int finalact;
    int startto;
    int stopto;
    int actmonflag;
    int setsimulation;
    int simulateflag;
    int recoveryflag;
    int healthchkflag;
    char relrscname[32];
    char targetpath[1024];
    char procpath[1024];
    RM_MONSRV_INFO* pmonsrv;
    MOX_RESULT* grplist;
    int tonotreconfirmflag;
    int tonotrecoveryflag;
    int tocodenum;
    int* tocodeval;
};

struct RM_MON_THREAD_INFO {
    RM_THREAD_INFO td;
    RM_MONFUNC pmonfunc;
    pthread_mutex_t prcmutex;
    std::atomic<int> fend;
    std::atomic<int> inst;
    // Set when the daemon's stop gave the thread up: its late writes of the monitor's
    // status are dropped, as the daemon has moved on to its exit.
    std::atomic<bool> given_up{false};
};

struct RM_RECOVERY_INFO {
    int ncuract;
    int nsync[4];
    RM_ACTFUNC pact[4];
    RM_THREAD_INFO td;
    // Recovery threads not yet at their end: after leaving their record they still release
    // the target, raise the count and log, so the record may only go once this is 0.
    std::atomic<int> running;
};

struct RM_PROC_INFO {
    pid_t npid;
    int nsig;
    unsigned long nactualtick;
};

struct RM_MON_INFO {
    RM_MONRSC_INFO rsc;
    RM_MON_THREAD_INFO mon;
    RM_RECOVERY_INFO act;
    RM_PROC_INFO prc;
    RM_MON_INFO* next;
};

struct RM_AGENTPROC_INFO {
    char type[32];
    char tpath[1024];
    char prcpath[1024];
    int tfuncnum;
    int startto;
    int stopto;
    int agentmonretry;
    int agentmonint;
    int finalact;
    std::atomic<pid_t> monpid;
    RM_AGENTPROC_INFO* next;
};

struct RM_PARAM_INFO {
    int bdebug;
};

struct RM_CONF_INFO {
    int nbootw;
    int nhbto;
    int chksurvive;
    int getsysinfo;
};

struct RM_HCHECK_INFO {
    int use;
    int interval;
    int retry;
};

struct RM_ALLPOLICY_INFO {
    char instpath[1024];
    char szversion[16];
    char szmajorver[16];
    char osname[128];
    char osversion[64];
    int nmaxrsc;
};

struct RM_ELOG_INFO {
    char scr[1024];
    char arc[1024];
    int rotate;
    int pattern;
    int reset;
};

struct RM_MYPOLICY_INFO {
    char type[32];
    char path[1024];
    char eipath[1024];
    char eispath[1024];
    int loglevel;
    int logsize;
    int stacksize;
    int nomemretry;
    int nomemintv;
    int rcretry;
    int rcintv;
    int monintv_r;
    int breconf_intv;
    int sig;
    int intmargin;
    int agentmonretry;
    int agentmonint;
    int norecovery;
    int chkmargin;
    RM_ELOG_INFO elog;
};

struct RM_REGPOLICY_INFO {
    char file[255];
    int lock;
    int count;
    int reset;
    char errfile[255];
    int errlock;
};

// ---- process-wide state (rm_globals.cpp) ----
extern LOGLIB_OBJ* gprmlog;
extern long gtckconf;
extern char grmhostname[256];
extern int grmhostpri;
extern RM_PARAM_INFO grmparam;
// The cluster, "all" and registry settings as read at start, one copy published by each
// read: a thread takes the copy in force for what it does.
struct RM_SETTINGS {
    RM_CONF_INFO conf{};
    RM_HCHECK_INFO hcheck{};
    RM_ALLPOLICY_INFO allpol{};
    RM_REGPOLICY_INFO regpol{};
};
std::shared_ptr<const RM_SETTINGS> rm_settings();
void rm_publish_settings(const RM_SETTINGS& settings);
// The daemon's own policy as read at start, a copy per read: a thread takes the copy in
// force for what it does, and a reload of the configuration publishes a new one.
std::shared_ptr<const RM_MYPOLICY_INFO> rm_policy();
void rm_publish_policy(const RM_MYPOLICY_INFO& policy);
extern RM_MON_INFO* gprmmon_f;
extern RM_MON_INFO* gprmmon_l;
extern RM_AGENTPROC_INFO* agentinfo_f;
extern RM_AGENTPROC_INFO* agentinfo_l;
extern int grmagentnum;
extern RM_THREAD_INFO* pgrmtd_agent;
extern int grmgrpnum;
extern RM_THREAD_INFO grmtd_pm, grmtd_nm, grmtd_rc, grmtd_elog;
extern std::atomic<int> gbrmend;
extern std::atomic<int> gbrminit;
extern std::atomic<int> gbrmreactmid;
extern pthread_mutex_t grmnmmtx;
extern pthread_cond_t grmnmcond;
extern int grmnmdone;  // under grmnmmtx: the boot wait is over
extern pthread_mutex_t grmelogmtx;
extern pthread_cond_t grmelogcond;
// Shared by the acceptance of a stop and main's start-up window (see rm_pmnotice.cpp).
extern pthread_mutex_t grmstopmtx;

// Copies at most size - 1 characters, always terminated (names are cut, never overrun).
inline void rm_strcopy(char* dest, std::size_t size, const char* src) {
    std::size_t n = 0;
    while (n + 1 < size && src[n] != '\0') ++n;
    for (std::size_t i = 0; i < n; ++i) dest[i] = src[i];
    dest[n] = '\0';
}

// ---- logging (rm_log.cpp) ----
void rm_log(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define RMLOG(level, ...) rm_log((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a stop ladder's hook: the line names the function whose ladder it is.
#define RMLOG_AS(func, level, ...) rm_log((level), __FILE__, __LINE__, (func), __VA_ARGS__)
// Events of the "rm" catalogue by name (rm_ev::...), their arguments checked against the
// text when compiled; an id chosen at run time goes as a number taken from moxlog::id_of.
template <class E, class... A>
requires(!std::is_integral_v<E>) int rm_event(E, const char* file, int line, const char* func,
                                              A... args) {
    return log_write(gprmlog, MOXLOG_LEVEL_EVENT, moxlog::checked_id<E, A...>(), file, line, func,
                     nullptr, args...);
}
template <class... A>
int rm_event(int id, const char* file, int line, const char* func, A... args) {
    return log_write(gprmlog, MOXLOG_LEVEL_EVENT, id, file, line, func, nullptr, args...);
}
#define RMEVENT(id, ...) rm_event((id), __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// The event of a monitor back to normal from status lstat (3: from the warning status).
inline int rm_normal_event(int lstat) {
    return lstat == 3 ? moxlog::id_of<rm_ev::monitor_normal_from_warning, const char*>
                      : moxlog::id_of<rm_ev::monitor_normal, const char*>;
}

// ---- settings and configuration access (rm_xml.cpp) ----
int rm_xml_init();
int rm_xml_term();
int rm_xml_loadconfig(const char* path, void** handle);
int rm_xml_unloadconfig(void* handle);
int rm_xml_loadpolicy(const char* type);
int rm_xml_unloadpolicy(const char* type);
int rm_xml_getclsinfo();
int rm_xml_getallpolicy();
int rm_xml_getmypolicy();
int rm_xml_getregpolicy();
int rm_xml_enum_srv(char** list, int* count);
int rm_xml_enum_monsrv(const char* type, const char* name, char** list, int* count);
int rm_xml_enum_montype(char** list, int* count);
int rm_xml_enum_monname(const char* type, char** list, int* count);
int rm_xml_enum_grp(char** list, int* count);
int rm_xml_enum_rsc(const char* grp, char** list, int* count);
int rm_rsctogrp(const char* prsc, char* pgrp);
// Reads an integer or a text; 0 or the library's code. Logs nothing.
int rm_get_int(const char* key, int* value);
int rm_get_text(const char* key, char* buf, int size);
#define RM_ENUM_SIZE 256

// ---- configuration reading (rm_conf.cpp, rm_monconf.cpp, rm_monchk.cpp, rm_shmrm.cpp) ----
int rm_getconfig();
int rm_xml_getmonrsc(const char* type, const char* name, RM_MON_INFO* pmon);
int rm_xml_getumonrsc(const char* type, const char* name, RM_MON_INFO* pmon);
int rm_chk_monrsc(RM_MON_INFO* pmon);
int rm_chk_umonrsc(RM_MON_INFO* pmon);
int rm_xml_set_monsrv(const char* type, const char* name, RM_MONSRV_INFO** list);
void rm_free_monsrv(RM_MONSRV_INFO* list);
int rm_shmrm_enummon(char** list);
int rm_isaddmon(const char* name, const char* list);
int rm_rmmon(const char* list);
int rm_shmrm_init(int rmreactflag);
void rm_free_monitor(RM_MON_INFO* pmon);

// ---- threads (rm_thread.cpp) ----
// Starts a thread owned by `td` and waits until it entered; 0, else 6.
int rm_start_thread(RM_THREAD_INFO& td, RM_MONFUNC func, void* param, const char* label);
// A new owner object for `td`; false when there is no memory for it.
bool rm_thread_add(RM_THREAD_INFO& td);
// Joins a thread that has left and frees its object; `td` no longer owns one.
void rm_thread_drop(RM_THREAD_INFO& td);
int rm_wait_monitor(RM_MON_INFO* pmon, int nintv);
void* rm_wait_nmnotice(void* bootw);
void rm_wait_nmnotice_cleanup(void* pparam);
uint32_t rm_ticks();

// ---- process-manager notices and stop sequence (rm_pmnotice.cpp) ----
void* rm_wait_pmnotice(void*);
void rm_wait_pmnotice_cleanup(void* pparam);
// Accepts a stop unless main already left its start-up window; see the file's comment.
void rm_accept_stop();

// ---- program runner and process helpers (rm_exec.cpp) ----
int rm_execmd(const char* path, char* const argv[], int timeout, int* status, RM_MON_INFO* pmon,
              int infoexec, int dumpexec, int* count);
int rm_execmd_ex(const char* path, char* const argv[], int timeout, int* status, RM_MON_INFO* pmon);
void rm_killproc(RM_PROC_INFO* prc);
void rm_sigproc_nochild(const char* type, pid_t pid, int sig, int killwait, int sigwait);
void rm_sigproc_dump(const char* type, pid_t pid, int wait, const char* dir);
pid_t rm_getpid(const char* path);

// ---- monitor threads (rm_monitor.cpp holds what they share) ----
void rm_monitor_cleanup(void* pmon);
void rm_set_monstat(RM_MON_INFO* pmon, int status);
void rm_reset_counts(RM_MON_INFO* pmon, int* survive);
// The stop check of a monitor thread; 0 when the thread is to end (its end step has run).
int rm_test_cancel(RmThread* ref);
bool rm_listed_code(const RM_MONRSC_INFO& r, int status);
void rm_enter_error(RM_MON_INFO* pmon, int tries, int lstat, int status, bool simulate, char* msg,
                    bool skipped, int newstat, bool recovery_events);
// A monitor thread's entry (its end step set, the start told) and its leaving (the end step
// run once, the thread marked left). Leaving is the thread's last act: the stop that sees
// it left goes on to close the log and detach the segments, so the thread's end line is
// written before it leaves.
RmThread* rm_monthread_enter(RM_MON_INFO* pmon, void (*cleanup)(void*));
void rm_monthread_leave(RmThread* ref);
// The cluster's time-out ratio (1 when it cannot be read or is below 1).
int rm_timeout_ratio(RM_MON_INFO* pmon);
// The start line of the resident and virtual-machine threads.
void rm_trace_resident_start(RM_MON_INFO* pmon);
// True when the daemon, the node manager or the monitor's instruction says it is ending.
bool rm_watch_shutdown(RM_MON_INFO* pmon);
// The status (and with `events` the event) of a thread's end, by its instruction.
void rm_set_endstat(RM_MON_INFO* pmon, bool events);
// Waits for the monitor's recovery thread and drops its record and target hold.
void rm_cleanup_recovery(RM_MON_INFO* pmon);
// Resident, virtual-machine and user-mode threads (rm_resident.cpp, rm_vm.cpp, rm_user.cpp).
extern pthread_mutex_t grmcpbinmtx;
void rm_monitor_async_cleanup(void* pmon);
void rm_monitor_vm_cleanup(void* pmon);
void rm_monitor_user_cleanup(void* pmon);
// The agent list of start-up (rm_agentlist.cpp): 0, else the exit code of the failure (6
// when an agent thread could not start; `rm_agents_drop` frees the list).
int rm_agents_build();
RM_AGENTPROC_INFO* rm_agent_find(const char* type);
// Joins the agent threads the stop sequence has asked to end, each up to a shared limit;
// one still busy then (in its start script) is left running.
void rm_agents_join();
void rm_agents_drop();

// Agent threads (rm_agent.cpp). Agent paths: absolute as given, else below the install path.
void rm_agent_path(char* field, const char* value);
void rm_exec_agent_cleanup(void* type);
void rm_exec_agentproc_cleanup(void* type);

// ---- recovery decision and actions (rm_recovery.cpp, rm_action.cpp) ----
extern pthread_mutex_t grmrecvmtx;
int rm_isrecovery(RM_MON_INFO* pmon, char* precvtargetname);
// RM_CANCELLED when the monitor thread is to end, else RM_OK.
int rm_recovery_step(RM_MON_INFO* pmon, int lstat, int* survive, char* target, RmThread* ref);
int rm_check_recvtarget(RM_MON_INFO* pmon);
int rm_check_srvstat(RM_MON_INFO* pmon, int* logflag);
// Clears the monitor's hold on its recovery target under grmrecvmtx, logging `line`.
void rm_release_target(RM_MON_INFO* pmon, bool angled);  // "<name>" in its line, else "(name)"
int rm_stopgrp_preact(RM_MON_INFO* pmon);
// Entry of a recovery thread: runs the action of the monitor's current chain step.
void* rm_action_thread(void* pmon);
// Recovery threads whose record went while their tail (after leaving) may still run: kept
// here and joined once returned, before each new one starts and at the stop.
void rm_retire_tail(RM_THREAD_INFO& td);
void rm_join_ended_tails();

// ---- error-log collection (rm_elog.cpp) ----
void rm_elog_signal();
void rm_elog_reset(int sig);
void rm_elog_manager_cleanup(void* pargv);
void* rm_elog_collector(void* pelogc);

// ---- monitor control (rm_monctl.cpp) ----
// The recovery-off setting, switched at run time by a configuration change.
int rm_norecovery();
// The cluster action requested last (`fallback` when it cannot be read).
int rm_requested_action(RM_MON_INFO* pmon, int fallback);
inline bool rm_suspend_code(int action) {
    return action == 0x1000004 || action == 0x2000004;
}
void rm_wait_rcnotice_cleanup(void* pparam);
int rm_mon_start(RM_MON_INFO* pmon);
// Stops one monitor's thread, waiting `timeout` seconds for it to leave; 0 waits for the
// monitor's own time-out and its stop ladders (rm_mon_stop_limit), then gives it up.
int rm_mon_stop(RM_MON_INFO* pmon, int timeout);
// How long a stop with no time-out of its own waits for a monitor's thread: its check's
// time-out (at the current ratio) and the margin its ladders and end step may take.
std::chrono::seconds rm_mon_stop_limit(RM_MON_INFO* pmon);
int rm_asyncmon_stop(int action);
void* rm_wait_rcnotice(void*);
void* rm_exec_agent(void* agent);
void* rm_exec_agentproc(void* agent);
void* rm_elog_manager(void*);
void* rm_monitor(void* pmon);
void* rm_monitor_async(void* pmon);
void* rm_monitor_vm(void* pmon);
void* rm_monitor_user(void* pmon);
int rm_xml_getagentinfo(const char* type, RM_AGENTPROC_INFO* agent);
int rm_act_exec_script(RM_MON_INFO*);
int rm_act_rsc_restart(RM_MON_INFO*);
int rm_act_rsc_fo(RM_MON_INFO*);
int rm_act_grp_restart(RM_MON_INFO*);
int rm_act_grp_fo(RM_MON_INFO*);
int rm_act_grp_stop(RM_MON_INFO*);
int rm_act_cls_stop(RM_MON_INFO*);
int rm_act_sys_stdn(RM_MON_INFO*);
int rm_act_sys_reboot(RM_MON_INFO*);
int rm_act_other(RM_MON_INFO*);
int rm_act_rsc_stop(RM_MON_INFO*);

// ---- scripts and process utilities (rm_script.cpp, rm_proc.cpp, rm_eidir.cpp) ----
int rm_execfile_preact(const char* type, const char* name, int action);
int rm_script_command(const char* name, const char* path, char* cmd, int size);
int rm_alloc_envblk_preact(const char* type, const char* name, char** out, int status, int action);
void rm_free_envblk_preact(char* blk);
char* rm_blkenvalloc();
int rm_blksize(const char* blk);
void rm_blkcpy(char* dest, const char* src);
void rm_blkstrcat(char* blk, const char* str);
int rm_blkstrnum(const char* blk);
const char* rm_blkstrhead(const char* blk);
const char* rm_blkstrnext(const char* str);
// `arg0`, when given, is the command's $0: a path handed over without being pasted into it.
int rm_prcfork_siginit(const char* command, const char* blk, pid_t* pid,
                       const char* arg0 = nullptr);
int rm_prckill(pid_t pid);
// Waits up to `timeout` seconds for a script started by rm_prcfork_siginit and logs its end
// as " > <what> ..."; a script still running then is stopped. RM_OK, RM_CANCELLED, or 6
// for the time-out.
int rm_wait_script(pid_t pid, int timeout, const char* what);
int rm_killproc_ex(pid_t pid, int sig, const char* path);
int rm_check_pid(const char* type, pid_t pid);
int rm_checkexec();
void rm_killproc_nochild(RM_PROC_INFO* prc, RM_MON_INFO* pmon, int timeout);
int rm_eidir_rotate(RM_MON_INFO* pmon, char* path);
int rm_emptydir(const char* dir);
