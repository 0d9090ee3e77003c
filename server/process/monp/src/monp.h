// Daemon keeper moxmonp: keeps one daemon (event daemon, transaction server, mirror agent,
// web manager, alert synchronisation) alive outside the process manager.
//
// The launcher reads the command line and the policies (monp_getopt.cpp,
// monp_config.cpp), forks the keeper and waits until the kept daemon is ready (or the
// keeper's initialisation time-out passes). The keeper (monp_main.cpp) runs the daemon
// (monp_process.cpp), relays its readiness, stops it on SIGUSR2, and when it ends applies
// the recovery action of the command line (monp_recover.cpp): none, restart, stop of the
// cluster, halt or reboot. It also runs the error-log collection (monp_elog.cpp) and keeps
// the mirror agent's marker file (monp_mdfile.cpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "cs_worker.h"

#include "monp_event_ids.h"
#include "moxlog.h"

struct MONP_PARAM_INFO {
    char type[32] = {};
    int action = -1;
    char param[256] = {};
    int restime = -1;
    int wait = -1;
};

// The process id of another keeper of `type` on this server (its launcher or the keeper),
// or 0.
int monp_other_keeper(const char* type);

struct MONP_ALLPOLICY_INFO {
    char instpath[1024] = {};
    int core = 0;
    int stacksize = 0;
    char env_malchk[8] = {};
    char env_path[1024] = {};
    char env_lang[32] = {};
    int dummyconf = 0;
};

struct MONP_ELOG_INFO {
    char scr[1024] = {};
    char arc[1024] = {};
    int rotate = 5;
    int pattern = 5;
};

struct MONP_MYPOLICY_INFO {
    char type[32] = {};
    char path[1024] = {};
    int loglevel = 0;
    int logsize = 0;
    MONP_ELOG_INFO elog;
    char lkfpath[1024] = {};
    char mddirpath[1024] = {};
    char mdfilename[32] = {};
    int initto = 10;
    int dummy = 0;
};

struct MONP_CPROCPOLICY_INFO {
    char type[32] = {};
    char path[1024] = {};
    int useflag = 1;
    int reserve = 0;
};

// Recovery actions of the command line.
inline constexpr int MONP_ACT_NONE = 1;
inline constexpr int MONP_ACT_RESTART = 2;
inline constexpr int MONP_ACT_STOP = 3;
inline constexpr int MONP_ACT_HALT = 4;
inline constexpr int MONP_ACT_REBOOT = 5;

struct monp_globals {
    MONP_PARAM_INFO param;
    MONP_ALLPOLICY_INFO all;
    MONP_MYPOLICY_INFO my;
    MONP_CPROCPOLICY_INFO kept;
    LOGLIB_OBJ* log = nullptr;
    bool config_unreadable = false;  // mox.conf exists but cannot be read: told on stderr
    std::string config_why;          // the parser's words on it
};

extern monp_globals g_monp;
extern std::atomic<int> gbmonpinited;     // the kept daemon signalled readiness
extern std::atomic<int> gbmonpend;        // a stop was requested
extern volatile sig_atomic_t gbmonpterm;  // the launcher was released
extern bool gmdfilemaked;                 // the marker file exists for this start
extern pid_t gmonpppid;                   // launcher; 0 once released
extern int gmonplaststat;                 // the kept daemon's last end, for the launcher

// The launcher waits for the keeper's word on the start: ready, or the keeper's exit code
// when it ends first. Each is told once; the second call does nothing.
void monp_tell_launcher_ready();
void monp_tell_launcher_failed(int code);

void monplog(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define MONPLOG(level, ...) monplog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
// Ends the log; lines and events written afterwards are dropped.
void monp_log_end();
void monp_event(int id, const char* text);
void monp_event_int(int id, int value);
void monp_event_str_int(int id, const char* text, int value);
// The named events of monp.msg.us (monp_ev::...), their arguments checked when compiled.
template <class E>
void monp_event(E, const char* text) {
    monp_event(moxlog::checked_id<E, const char*>(), text);
}
template <class E>
void monp_event_int(E, int value) {
    monp_event_int(moxlog::checked_id<E, int>(), value);
}
template <class E>
void monp_event_str_int(E, const char* text, int value) {
    monp_event_str_int(moxlog::checked_id<E, const char*, int>(), text, value);
}

// Command line: 0, or non-zero with the reason logged.
int monp_getopt(int argc, char** argv, MONP_PARAM_INFO& param);
// Policies and configuration: 0, or non-zero when a required key cannot be read.
int monp_getconfig();
// Reads the type and path of a program's policy ("cl", "down").
int monp_xml_getcprocpolicy(const char* ldtype, MONP_CPROCPOLICY_INFO& info);
// Splits the "-o" text into the argument vector behind argument zero.
std::vector<std::string> monp_split_param(const char* param, const char* type);

struct monp_run {
    pid_t pid = 0;
    int status = -1;
    bool killed = false;       // SIGKILL was sent after the stop wait
    bool stop_signal = false;  // the daemon died of the stop signal
};
// Runs a program and waits for it, relaying readiness and carrying out stop requests
// with `stop_signal` (0: none) and `wait` seconds before SIGKILL (0 or less: no limit).
// With an `owner` (a collection's thread) the launcher's release is left to the keeping
// thread, and a stop request of the owner leaves the program running on its own (4).
int monp_create_process(const std::string& path, const std::vector<std::string>& argv, int wait,
                        int stop_signal, monp_run& run, const cs::Worker* owner = nullptr);

// The keeper's signals (monp_signals.cpp): taken by one thread that sets the flags above;
// 0 or the error of its start. The thread is stopped at the end of the run.
int monp_take_signals();
// Sleeps up to `limit`; a signal the keeper takes ends the sleep early.
void monp_pause(std::chrono::milliseconds limit);
// Ends the pauses under way (and each thread's next one) as a taken signal does.
void monp_wake();

// Recovery actions; 0 or 4.
int monp_stop_cluster();
int monp_os_halt();
int monp_os_reboot();

void monp_start_elog();
void monp_md_delete();
void monp_md_create();
