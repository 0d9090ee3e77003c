// Node manager moxnm: records and functions shared by its files.
//
// `main` (nm_main.cpp) loads the servers and heartbeat resources into the node-manager
// segment (nm_load.cpp) and its policy values (nm_policy.cpp), then starts one supervisor
// thread per heartbeat type and one for the network-partition process (nm_exec.cpp), the
// state thread that turns heartbeat results into server status (nm_stat.cpp, with the
// network-partition request of nm_npreq.cpp and the alerts of nm_alert.cpp), the boot wait
// (nm_bootwait.cpp) and the action thread that carries out the stop (nm_act.cpp). With
// "--np" the program is the network-partition process instead (nm_npproc.cpp).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moxlog.h"
#include "nm_event_ids.h"

// Action codes of the common segment that the node manager posts or tells apart.
inline constexpr int NM_ACT_STOP = 0x2000001;
inline constexpr int NM_ACT_HALT = 0x2000002;
inline constexpr int NM_ACT_REBOOT = 0x2000003;
inline constexpr int NM_ACT_UNKNOWN = 0x2000000;

// Server status values and heartbeat results.
inline constexpr int NM_ONLINE = 1;
inline constexpr int NM_OFFLINE = 2;
inline constexpr int NM_UNUSED = 15;

// Network-partition request reasons.
inline constexpr int NP_START_CLUSTER = 1;
inline constexpr int NP_SERVER_DOWN = 2;
inline constexpr int NP_STOP_RESOURCE = 5;
inline constexpr int NP_DONE = 6;

// checkstop() results.
inline constexpr int NM_STOPPING = 100;
inline constexpr int NM_SUSPENDING = 101;

struct nm_nodestat {
    char name[256] = {};
    char statusstring[256] = {};
    int priority = 0;
    int status = NM_OFFLINE;
    std::vector<int> prscstat;  // empty before the first evaluation
    int nrscstat = 0;
    int* statflag = nullptr;
    int upflag = 0;
    std::atomic<int> nuseapi{1};
    std::atomic<int> bth{0};
    pthread_attr_t pattr{};
    pthread_t pth{};
    bool pth_joinable = false;  // a communication-error thread was started and not yet joined
};

struct nm_typelist {
    char type[32] = {};
    char path[1024] = {};
    int exist = 0;
    int useapi = 0;
    int initwait = 0;
    int recover = 4;
    int retry = 5;
    int retryover = 0;
    std::atomic<int> pid{0};
    pthread_attr_t pattr{};
    pthread_t pth{};
    bool pth_started = false;
};

struct nm_alt_rsclist {
    char name[32] = {};
    char type[32] = {};
    int priority = 0;
    int reserved = 0;
    char kind[32] = {};
};

struct nm_alt_typelist {
    char type[32] = {};
    char path[1024] = {};
    int exist = 0;
    int nrsc = 0;
    std::vector<nm_alt_rsclist> paltrsclist;
};

struct nm_alt_cmdarg {
    char path[1024];
    char rscname[32];
    char svname[256];
    int svstat;
    int breset;
    int waittime;
    int reserved;
};
static_assert(sizeof(nm_alt_cmdarg) == 1328);

using nm_nodelist = std::unique_ptr<nm_nodestat[]>;
using nm_typearray = std::unique_ptr<nm_typelist[]>;

// Policy values of the node manager (loadmypol) with their initial values.
struct nm_policy {
    int hbto = 0;
    int hbint = 0;
    int mismatch = 0;
    int initwait = 0;
    int recover = 4;
    int retry = 5;
    int retryover = 0;
    int minwboot = 30;
    int limwboot = 60;
    int minhbratio = 8;
    int sigratio = 5;
    int waitratio = 2;
    int wboot = 300;
    int notifyint = 0;
    int thstacksz = 0;
    int hchkuse = 1;
    int hchkintv = 60;
    int npprecover = 4;
    int nppretry = 5;
    int nppretryover = 1;
};

struct nm_globals {
    int gdbflag = 0;
    int npflag = 0;
    int brestart = 0;
    std::atomic<int> bexitth{0};
    std::atomic<int> bbwaitth{0};
    std::atomic<int> bwaiting{0};
    std::atomic<int> npprocpid{0};
    // Ends the watch loops of the communication-error threads when the process ends.
    std::atomic<int> bstopall{0};
    char myname[256] = {};
    int mypri = -1;
    int typenum = 0;
    int nodenum = 0;
    nm_typelist* ptypelist = nullptr;
    int exist_np = 0;

    std::vector<nm_alt_typelist> palttypelist;

    pthread_mutex_t smutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t scond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t npmutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t npcond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t bmutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t bcond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t recovermtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t npresolvemtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t amutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t acond = PTHREAD_COND_INITIALIZER;
    std::atomic<int> nalertth{0};  // alert command threads still running
};

extern nm_globals g_nm;
// The process that sent the readiness signal, set on the signal thread; a start counts only
// its own program's.
extern std::atomic<int> bstart;

// Log module "nm" (nm_log.cpp).
void nm_loginit(LOGLIB_OBJ** handle);
void nm_logterm();
void nmlog(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void nm_event(int id);
void nm_event(int id, const char* a);
void nm_event(int id, const char* a, const char* b);
// Events 1 to 4 are not raised while the cluster stops or suspends.
void nm_event_unless_stopping(int id, const char* a, const char* b = nullptr);
// The named events of nm.msg.us (nm_ev::...), their arguments checked when compiled.
template <class E>
void nm_event(E) {
    nm_event(moxlog::checked_id<E>());
}
template <class E>
void nm_event(E, const char* a) {
    nm_event(moxlog::checked_id<E, const char*>(), a);
}
template <class E>
void nm_event(E, const char* a, const char* b) {
    nm_event(moxlog::checked_id<E, const char*, const char*>(), a, b);
}
template <class E>
void nm_event_unless_stopping(E, const char* a) {
    nm_event_unless_stopping(moxlog::checked_id<E, const char*>(), a);
}
template <class E>
void nm_event_unless_stopping(E, const char* a, const char* b) {
    nm_event_unless_stopping(moxlog::checked_id<E, const char*, const char*>(), a, b);
}
extern LOGLIB_OBJ* phnmlog;
#define NMLOG(level, ...) nmlog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a stop ladder's hook: the line names the function whose ladder it is.
#define NMLOG_AS(func, level, ...) nmlog((level), __FILE__, __LINE__, (func), __VA_ARGS__)

// Configuration reads (nm_load.cpp).
inline constexpr int XML_NOTEXIST = 4;  // no element at the path
struct ConfList {
    int ret = 0;  // 0 values read, XML_NOTEXIST none, else the library's failure
    std::vector<std::string> values;
};
// Values of a configuration enumeration; no values at all counts as not present.
ConfList conf_enum(const char* path);
// A segment enumeration as strings: asked once for the size, then into a buffer of it.
bool segment_enum(const char* what, const std::function<int(char*, int*)>& call,
                  std::vector<std::string>* out, int* size_out = nullptr);
int nm_get_int(const char* path, int* value);
int nm_get_str(const char* path, char* buffer, int size);
const char* mszfirst(const char* list);
const char* msznext(const char* item);
int loadnode(nm_nodelist* list);
int loadnode_resume(nm_nodelist* list);
int loadrsc(nm_typearray* list);
int loadrsc_resume(nm_typearray* list);
int loadhbtinfo(nm_typelist& entry);
int loadpath(const char* type, char* path);
int existnprsc(int* flag);

// Policy values (nm_policy.cpp). loadmypol reads them whole and publishes them as one copy;
// a thread takes nm_pol() once per pass and works with that copy.
int loadmypol(nm_typelist* types, int ntypes);
std::shared_ptr<const nm_policy> nm_pol();
void nm_publish_policy(const nm_policy& policy);
int bootwait_time(int wboot, int hbint, int minhbratio, int minwboot, int limwboot);

// IPC and process helpers (nm_ipc.cpp).
int attachipc();
int detachipc();
int setstacksz(pthread_attr_t* attr);
int getact(int* act);
int checkstop();
bool is_ending_action(int act);
bool is_suspend_action(int act);
bool is_resume_action(int act);
void usr1_recv(int sig, pid_t sender);
void post_pm_action(int act);
// Program of a policy type: install path, "/", "/root/<type>/path" of its policy.
int policy_program(const char* type, char* path, int size);
bool process_runs_program(pid_t pid, const char* program);

// Supervision (nm_exec.cpp).
void* execproc(void* entry);
void* execnpproc(void* unused);
int actretryover(int retryover);
int checkexec();
int checkexec_np();
int killhbproc();
int killnpproc();

// Server state (nm_stat.cpp, nm_npreq.cpp).
void* checkstat(void* list);
int changestat(nm_nodestat* list);
int getstat_resume(nm_nodestat* list);
int setoffline(nm_nodestat* list);
int countuseapi(const char* name, int* count);
int checkmystat(int* stat);
void join_commerr_threads(nm_nodestat* list);
// Asks the state thread to leave its loop (the stop sequence's end of that thread).
extern std::atomic<int> bstopstat;
int actnpresolve(int reason);

// Alerts (nm_alert.cpp).
int loadalert(std::vector<nm_alt_typelist>* list);
int actalert(const char* svname, int status, int breset, int waittime);
int cmdalert(const char* path, const char* rscname, const char* svname, int status, int breset,
             int waittime);
void wait_alert_threads(int seconds);

// Boot wait (nm_bootwait.cpp) and action thread (nm_act.cpp).
void* bootwait(void* list);
// Registry times of the boot wait's end and of the node manager's end, delivered as time
// information to the control daemon.
int setbwendtime();
int setnmendtime();
void* checkact(void* types);
extern std::atomic<int> bstopbwait;

// Network-partition process ("--np", nm_npproc.cpp).
int nm_npmain();
