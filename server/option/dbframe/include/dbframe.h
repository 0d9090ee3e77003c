// The skeleton every database monitor program shares (archive dbframe, on common4): the
// start-up and mode dispatch, the check entry's choice of method, the error gate of a
// classified database error, the table commands' frame and the resident engine (launcher,
// daemon, check thread and its supervisor). What speaks to a database is the program's:
// it fills a DB_MONITOR with its hooks and calls dba_main.
//
// The check thread is never cancelled. At the time-out the supervisor raises the abandon
// flag and calls the program's abandon hook (which makes the client's blocking call come
// back: a cancel request, a kill of the query from a second connection); the client calls
// of the check look at dba_abandoned() and return; the check's result is dropped and the
// thread ends and is joined. A check that does not come back within the join grace is
// treated as a failed join.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "moxcommon_db.h"

#ifdef __cplusplus
extern "C" {
#endif

// The check state.
#define STS_REQUESTED 1
#define STS_RUNNING 2
#define STS_FINISHED 3

#define DBA_IGNORE_CODES 100

typedef struct {
    const char* type;     // monitor type: "psqlw"
    const char* program;  // program name, for the stop of the daemon: "mox_psqlw"
    const char* word;     // the database's word in descriptions: "PSQL"
    // One whole check; returns the result code.
    int (*check)(void);
    int (*create_table)(void);
    int (*delete_table)(void);
    int (*collect)(void);     // null: "--collect" ends at once with 0
    int (*checkpoint)(void);  // null: likewise
    // Called once after InitFunc succeeded (a lookup of optional entry points), may be null.
    void (*after_init)(void);
    // Called on every way out of main, may be null (the target process id's clear).
    void (*on_leave)(void);
    // First step of each check thread's first check, inside its time-out; may be null.
    void (*first_check)(void);
    // After every completed check, after the alive stamp; may be null.
    void (*after_check)(void);
    // On the supervisor's thread at the time-out: makes the check's blocking call return.
    void (*abandon)(void);
    // Error-information collection of the supervisor, null when the monitor has none.
    int (*errinfo_collect)(void);
    int tolerance;  // the check thread turns ignorable errors into 0 or 11
    // With tolerance: a successful check leaves the count of ignorable errors as it is
    // (refusals are counted over the check thread's life).
    int keep_count_on_success;
    int exit_handler;  // one-check mode registers ExitFunc with atexit
    // The launcher's wait for its daemon as its description names it; null: "child wait".
    const char* daemon_wait;
} DB_MONITOR;

extern const DB_MONITOR* gdbmon;

extern int gignoreerrorcode[DBA_IGNORE_CODES];
extern volatile int gignoreflag;
extern volatile int gwarningcount;
extern int gstate;
extern volatile int gdbstatus;
extern volatile double gdbtime;
extern pthread_t gthreadid;
extern volatile int gtimeoutflag;
extern volatile int gmonitor_proc_stop_flg;
extern pid_t gfirstpid;

// The program's main: returns the exit status (or does not return).
int dba_main(const DB_MONITOR* mon, int argc, char** argv);

// The check entry's dispatch on the monitor level: 0 update, 1 create, 2 status, 3
// select; a null method or another level runs nothing and gives 0.
int dba_check_entry(int (*update)(void), int (*create)(void), int (*status)(void),
                    int (*select)(void));

// Resident engine.
int dba_daemon(void);
int dba_monitor(void);
int timeout_check(void);

// True once the supervisor gave the running check up (or the engine ends).
int dba_abandoned(void);
// Sleeps whole seconds, coming back early when the check is given up; 0 when it slept.
int dba_sleep(int seconds);
// Waits until fd is readable (events POLLIN) or writable (POLLOUT) while the check is not
// given up; 1 ready, 0 given up, -1 error.
int dba_wait_fd(int fd, short events);

// An identifier that may stand in SQL text: letters, digits, "_", "$", "#", no leading
// digit, at most one "schema." prefix of the same kind (with_schema 1).
int dba_is_identifier(const char* text, int with_schema);
// The ignore list of a comma-separated text: each piece's leading decimal number (0 for
// a piece without one), at most DBA_IGNORE_CODES.
void dba_parse_ignore_codes(const char* text, int* codes);
// The leading decimal number of a value the server sent (0 for none or out of range).
int dba_number(const char* text);

// Settings of the vendor-library monitors' start-up, read in their table's order.
typedef struct {
    const char* path;  // "/root/monitor/<type>@%s/..." or a cluster-wide path
    const char* key;   // the name in the traces
    int* value;
} DBA_INT_KEY;
typedef struct {
    const char* path;
    const char* key;
    char* buf;
    int size;
} DBA_TEXT_KEY;
// The monitor's presence (3 "Invalid parameter. " when it is not configured), the
// library path, `after_libpath` when not null, and the user name and password into
// gconfig; 0 or the first failing step's result.
int dba_read_login(const char* type, int (*after_libpath)(void));
// Each integer key in order; one that cannot be read keeps its value (traced with
// `fail_trace`, key and code); each value is traced with `value_trace`, key and value.
void dba_read_ints(const DBA_INT_KEY* keys, int count, const char* fail_trace,
                   const char* value_trace);
// Each text key in order into its buffer; the first that cannot be read ends the reading
// with its code.
int dba_read_texts(const DBA_TEXT_KEY* keys, int count);
// Sets an environment variable, overwriting it; 4 with the "setenv" description and
// `fail_trace` (with the value) when that fails, else `ok_trace`.
int dba_setenv(const char* name, const char* value, const char* fail_trace, const char* ok_trace);

// The monitor's "Waiting to be ended" after a settled failure: returns on SIGUSR1 or
// SIGTERM.
void dba_wait_for_end(void);

#ifdef __cplusplus
}
#endif
