// Support library of the system-resource agent: becoming a background process, finding a
// running program in the process list, the syslog identity with its two ring files and
// the log writer over them, a reader of new lines of the system log file, a table of
// timer events and an exec lock file. Used from one thread: the process check, the
// reader and the lock share one work buffer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>

#include "tamsel_ring.h"

extern "C" {

extern int tamsel_errno;

#define TAMSEL_ERR_NOMEM 1
#define TAMSEL_ERR_PARAM 2
#define TAMSEL_ERR_FULL 3
#define TAMSEL_ERR_NOTINIT 4
#define TAMSEL_ERR_STATE 5
#define TAMSEL_ERR_OPEN 6

// Output classes of tamsel_putlog (bits 8 to 15 of its first argument).
#define TAMSEL_LOG_TRACE 0x000
#define TAMSEL_LOG_WARNING 0x100
#define TAMSEL_LOG_ERR 0x200
#define TAMSEL_LOG_CRIT 0x300
#define TAMSEL_LOG_ALERT 0x400

int tamsel_create_daemon(void);
int tamsel_closeio(void);
int tamsel_set_signal(void);
pid_t tamsel_ck2execpath(const char* command_path);
pid_t tamsel_ck2exec(const char* command);
int __tamsel_daemon_exit(void);

int tamsel_init(const char* identity);
int tamsel_init2(const char* identity, const char* directory, int log_switch);
int tamsel_init3(const char* identity, const char* directory, int log_switch, int size);
int tamsel_exit(void);
void tamsel_openlog(const char* identity, const char* directory, int size);
void tamsel_closelog(void);
void tamsel_putlog(int output_class, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct tamsel_syslog_buf_str {
    char buf[596];
    tamsel_syslog_buf_str* next;
};
typedef tamsel_syslog_buf_str TAMSEL_SYSLOGBUF;

struct tamsel_syslog_str {
    int id;
    FILE* fp;
    struct stat stat;
    TAMSEL_SYSLOGBUF* logbuf;
};
typedef tamsel_syslog_str TAMSEL_SYSLOGTBL;

struct tamsel_syslog_segment_str {
    char time[32];
    char mac[16];
    char proc[32];
    char msg[512];
};
typedef tamsel_syslog_segment_str TAMSEL_SYSLOGSEG;
static_assert(sizeof(TAMSEL_SYSLOGSEG) == 592);

int tamsel_syslog_open(void);
int tamsel_syslog_close(int id);
TAMSEL_SYSLOGBUF* tamsel_syslog_cpbuf(int id, const char* pattern);
char* tamsel_syslog_regex(int id, const char* pattern);
int tamsel_syslog_segbuf(const char* line, TAMSEL_SYSLOGSEG* segment);
long tamsel_syslog_tm2sec(const char* stamp);
long tamsel_syslog_pastm(const char* stamp);
void __tamsel_syslog_exit(void);

typedef void (*tamsel_event_func)(int id, void* arg);
struct tamsel_event_str {
    int id;
    tamsel_event_func func;
    void* arg;
    time_t arg_tm;
    time_t start_tm;
    time_t event_tm;
    time_t pause_tm;
    int status;  // 0 idle, 1 active, 2 paused
    int cont;    // 0 one-shot, 1 repeating
    tamsel_event_str* next;
};
typedef tamsel_event_str TAMSEL_TMEV;

struct tamsel_eventinfo_str {
    int ev_max;
    int ev_act_num;
    int ev_pause_num;
    int ev_idle_num;
    int looptm;
};
typedef tamsel_eventinfo_str TAMSEL_TMEVINFO;

int tamsel_tmevent_entry(tamsel_event_func func, void* arg, unsigned long interval, int cont);
int tamsel_tmevent_delete(int id);
int tamsel_tmevent_pause(int id);
int tamsel_tmevent_restart(int id);
int tamsel_tmevent_reset(int id);
TAMSEL_TMEV* tamsel_tmevent_getevent(int id, TAMSEL_TMEV* record);
void tamsel_tmevent_info(TAMSEL_TMEVINFO* info);
void tamsel_tmevent_loop(void);
void __tamsel_tmevent_exit(void);

int tamsel_exec_lock(void);
int tamsel_exec_unlock(void);
int tamsel_exec_lockcheck(void);
}

namespace tamsel {
// The fields of each line of a process list, split at runs of blanks (a line cut at 4095
// characters), for the two process checks.
pid_t pid_by_path(const char* ps_ef_output, const char* command_path, pid_t self);
pid_t pid_by_name(const char* ps_el_output, const char* command, pid_t self);
// Sweeps the timer table once at `now` (the loop's body).
void tmevent_sweep(time_t now);
// The system log file the reader follows.
void set_syslog_path(const char* path);
}  // namespace tamsel
