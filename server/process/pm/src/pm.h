// Process manager moxpm: records and functions shared by its files.
//
// The main thread starts up (pm_main.cpp), creates the cluster IPC objects (pm_ipc.cpp)
// from the settings of the configuration and policies (pm_conf.cpp), starts the daemon
// slots one after the other with the readiness handshake (pm_slot.cpp), and finally joins
// them. One starter thread per slot supervises its daemon and applies its recovery; the
// monitor thread keeps the manager's own monitor program (pm_monitor.cpp); the action
// thread carries out the cluster actions posted in the common segment (pm_action.cpp).
// A manager that finds a previous instance's daemons re-adopts them or completes the
// action that instance was carrying out (pm_restart.cpp).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "cs_worker.h"
#include "moxlog.h"
#include "pm_event_ids.h"

inline constexpr int PM_SLOTS = 4;
inline constexpr int PM_EXITS = 4;

// Action codes of the common segment.
inline constexpr int PM_ACT_STOP_CMD = 0x1000001;
inline constexpr int PM_ACT_STOP = 0x2000001;
inline constexpr int PM_ACT_HALT = 0x2000002;
inline constexpr int PM_ACT_REBOOT = 0x2000003;
inline constexpr int PM_ACT_SYSRQ = 0x200000b;
inline constexpr int PM_ACT_IOFENCING = 0x2000012;

// Start state of a slot.
inline constexpr int BINIT_NONE = 0;
inline constexpr int BINIT_WAITING = 1;
inline constexpr int BINIT_READY = 2;
inline constexpr int BINIT_INITERR = 3;
inline constexpr int BINIT_TIMEOUT = 4;

// One daemon slot. The words other threads poll are atomic.
struct pm_typelist {
    char type[32] = {};
    char path[1024] = {};
    cs::Worker starter;
    std::atomic<int> wait{10};
    std::atomic<int> recover{2};
    std::atomic<int> retry{5};
    std::atomic<int> binit{BINIT_NONE};
    std::atomic<int> retcode{0};
    std::atomic<int> joinend{0};
    std::atomic<int> wpidend{0};
    std::atomic<int> babort{0};
    std::atomic<int> waitexit{30};
    int reserved = 0;
    std::atomic<pid_t> pid{0};
    pid_t reserve1 = 0;

    bool used() const { return type[0] != '\0'; }
};

struct pm_atexit {
    char type[32] = {};
    int act = 0;
    int reserved = 0;
    char path[1024] = {};
    std::array<pm_typelist, PM_SLOTS>* ptypelist = nullptr;
};

struct pm_moninfo {
    char type[32] = {};
    char path[1024] = {};
    int use = 0;
    int recover = 2;
    int retry = 5;
    int babort = 0;
    std::atomic<int> retcode{0};
    int reserved = 0;
    std::atomic<pid_t> pid{0};
    pid_t reserve1 = 0;
};

// The manager's own settings, read whole at start and published as one copy; the
// down-notice switch and the exit commands are read again before each action into a new
// copy. A thread takes pm_settings() once per pass and works with that copy.
struct pm_conf {
    std::array<pm_atexit, PM_EXITS> exits;
    char ipath[1024] = {};
    char lockpath[1024] = {};
    char haltcmd[1024] = {};
    char rebootcmd[1024] = {};
    char elogpath[1024] = {};
    char arcpath[1024] = {};
    int hbto = 90000;
    int maxhbr = 64;
    int dnflag = 0;
    int elogrot = 5;
    int elogpat = 1;
    int thstacksz = 0;
    int breattach = 0;
    int ocwuse = 0;
    int hchkuse = 1;
    int hchkintv = 60;
    int hchkretry = 10;
};
std::shared_ptr<const pm_conf> pm_settings();
void pm_publish_settings(const pm_conf& conf);

// Process-wide state: the slots and the monitor with the settings read into them, flags.
struct pm_globals {
    std::array<pm_typelist, PM_SLOTS> slots;
    pm_moninfo mon;

    int nodaemon = 0;
    int brestart = 0;
    pid_t myppid = 0;
    LOGLIB_OBJ* phpmlog = nullptr;
    cs::Worker action;
    cs::Worker monitor;
};

extern pm_globals g_pm;
// Set by the readiness signal, on the signal thread.
extern std::atomic<int> bstart;
extern std::atomic<int> bmonend;

// Log module "pm".
void pm_loginit();
void pm_logterm();
void pmlog(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void pm_event(int id);
void pm_event_str(int id, const char* text);
void pm_event_str_int(int id, const char* text, int value);
// The named events of pm.msg.us (pm_ev::...), their arguments checked when compiled.
template <class E>
void pm_event(E) {
    pm_event(moxlog::checked_id<E>());
}
template <class E>
void pm_event_str(E, const char* text) {
    pm_event_str(moxlog::checked_id<E, const char*>(), text);
}
template <class E>
void pm_event_str_int(E, const char* text, int value) {
    pm_event_str_int(moxlog::checked_id<E, const char*, int>(), text, value);
}
#define PMLOG(level, ...) pmlog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
// For a stop ladder's hook: the line names the function whose ladder it is.
#define PMLOG_AS(func, level, ...) pmlog((level), __FILE__, __LINE__, (func), __VA_ARGS__)

// Settings (pm_conf.cpp).
int checkexec();
int checkconf();
// The launcher's check of the configuration, told on standard error: 0, or the exit code.
int pm_precheck();
// Tells the start command's caller on standard error ("moxpm: " first); while the event
// daemon does not run, the same line goes into the log file directly.
void pm_tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The guard against a partition (pm_split_guard.cpp), told by the launcher: a forced stop
// that cannot stop a lost server is the exit code, a cluster with neither forced stop nor
// partition resolution a notice only; 0 otherwise. The daemon says the notice again in its
// log and as an alert; the configuration loaded.
int pm_check_split_guard();
void pm_split_guard_notice();
// mox.conf holding a password and the cluster key file, made 0600 where they are readable by
// group or others (pm_secret_files.cpp): 0, or the exit code of a start that must end.
int pm_check_secret_files();
// A start without the cluster key, said on standard error by the launcher (its check)
// and in the log and as alerts by the daemon (pm_unkeyed.cpp); the configuration loaded.
void pm_unkeyed_tell();
void pm_unkeyed_notice();
int loadocwuse();
int loadinfo();
int loadexit();
int loadrecover(pm_typelist& slot);
void cutspace(char* text);
void setstacksz(pthread_attr_t* attr);
// The stack size of the settings for a thread of the manager, checked (and traced) as
// setstacksz does.
cs::WorkerOptions pm_worker_options();
void mklockf();
void rmlockf();
// The failed-stop mark of stop_failed_mark.h.
void set_stop_failed_mark(int code);
void clear_stop_failed_mark();

// IPC objects (pm_ipc.cpp).
int createipc();
void deleteipc();
void detachipc();
int reattachshm();

// /proc helpers (pm_proc.cpp).
std::string read_exe(pid_t pid);
bool checkpid(pid_t pid, const char* path);
pid_t getmonpm(const char* path, int* result);

// Slots (pm_slot.cpp).
void start_slots();
void join_slots();
void post_action(int code, const char* what);
void apply_recovery(const char* type, int recover, bool monitor, bool direct_fencing);

// Monitor thread (pm_monitor.cpp).
void monproc();

// Action thread and the stop sequence (pm_action.cpp).
void checkact();
int compute_twait(int hbto, int ratio);
bool pm_valid_action(int code);
bool pm_final_code(int code);
bool pm_command_code(int code);
bool pm_stop_code(int code);
bool pm_suspend_code(int code);
bool pm_resume_code(int code);
bool pm_haltlike_code(int code);
// Halt, reboot, suspend and final actions: a daemon that ends during one ended for it.
bool pm_ends_daemons_code(int code);
// A request of the common segment that a manager starting in re-adoption must still carry
// out: its notice was lost while no manager ran (a new manager empties the notices).
bool pm_left_pending(int code, const char* type);

int pm_start_event(int code);
int pm_failure_event(int code);

// A request read from the common segment and the stop sequence that carries it out
// (pm_sequence.cpp). Children of this manager are watched through their starters;
// adopted daemons of a previous manager only by their process ids.
enum class pm_waitmode { children, adopted };
struct pm_request {
    int code = 0;
    char type[32] = {};
    char name[32] = {};
    bool command = false;
};
bool read_request(pm_request& request);
int prepare_request(const pm_request& request);
bool run_stop_sequence(const pm_request& request, int twait, pm_waitmode mode);

// Restart and error-log collection (pm_restart.cpp, pm_elog.cpp).
// Completes an interrupted action; always 0. *carried_out (when given) tells whether there
// was a valid request of type "all" to carry out.
int actrestart(bool* carried_out = nullptr);
// The end every run shares: IPC objects detached after a suspend (else removed), event 2,
// log and configuration closed, lock file removed, exit 0.
[[noreturn]] void pm_shutdown(int action);
void complete_interrupted_action();
// Re-adoption: the slots take the process records the previous instance left.
void read_back_pinfo();
// Re-adoption: raises the notice again for a request posted while no manager ran.
void repost_pending_action();
int cmdelog();
// Asks the collections still running to leave their scripts to run on and joins them.
void end_elog_collections();

// Commands (pm_cmd.cpp).
int cmdfork(const char* text);
int cmdexec(const char* text);
