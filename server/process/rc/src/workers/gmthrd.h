// Group manager worker side: the environment of resource agents and user scripts, the
// script runners, the wait for a child against its time-out, and the resource-area table
// with the resource activation and deactivation threads.
#pragma once

#include <sys/types.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "moxapi.h"
#include "rc.h"

// One word for "/bin/sh -c": single-quoted, so names holding ", `, $ or ; stay data.
std::string rc_shell_word(const std::string& text);

// Environment blocks (string blocks: the daemon's environment, then the MOX_ variables).
int rc_gmthrd_alloc_envblk(const char* rscname, const char* grpname, char** envblk);
// A copy of the daemon's environment followed by `vars` ("NAME=value"), allocated with
// malloc; RC_ERROR_ALLOC (traced with `who`) when memory is short.
int rc_alloc_envblk_vars(const std::vector<std::string>& vars, const char* who, char** envblk);
int rc_gmthrd_alloc_envblk_rsc(const char* rscname, const char* grpname, char** envblk, int timing,
                               int rscstat);
int rc_gmthrd_alloc_envblk_preact(const char* rscname, const char* grpname, char** envblk,
                                  int timing, int rscstat);
void rc_gmthrd_free_envblk(char* envblk);
void rc_gmthrd_free_envblk_rsc(char* envblk);
void rc_gmthrd_free_envblk_preact(char* envblk);

// User scripts around activation (1 pre, 2 post) and deactivation (3 pre, 4 post), and
// before a final action (1 after an activation failure, 2 after a deactivation failure).
// The scripts around a resource read the configuration its thread reloaded once when it
// began (rc_gmthrd_reload_config), so both see the same mox.conf; the script before a
// final action reloads it itself.
void rc_gmthrd_reload_config();
int rc_gmthrd_execfile_rsc(const char* type, const char* rscname, const char* grpname, int timing,
                           int rscstat);
int rc_gmthrd_execfile_preact(const char* type, const char* rscname, const char* grpname,
                              int timing, int rscstat);

// How a child started by prcfork ended, polled every 10 ms (short mode) or every second
// against a limit in clock ticks.
enum class RcChildEnd { exited, signalled, timeout, error, cancelled };
struct RcChildWait {
    RcChildEnd end;
    int value;  // exit status, signal, or errno
};
// `cancel`, when given, is checked in every cycle and ends the wait (the child keeps running).
RcChildWait rc_gmthrd_waitchild(pid_t pid, int timeout_sec, const std::atomic<int>* cancel);

// Resource areas of a group operation.
struct RC_OPERATE_RSCAREA {
    char grpname[32];
    MOX_RSC_COMMON* rscinfo;
    char strtpath[1024];
    int strttmo;
    int activl;
    char stoppath[1024];
    int stoptmo;
    int deactivl;
    char* depend;
    char* depended;
    int mark;
    int flag;
    pthread_t thread;
};
struct RC_OPERATE_RSCAREAS {
    int num;
    RC_OPERATE_RSCAREA* areas;
};
int rc_gmthrd_alloc_area(const char* grpname, RC_OPERATE_RSCAREAS** table, const char* rscname,
                         RC_OPERATE_RSCAREA** area);
void rc_gmthrd_free_area(RC_OPERATE_RSCAREAS* table);
void* rc_gmthrd_strtrsc_thread(void* area);
void* rc_gmthrd_stoprsc_thread(void* area);

// Time-out action of a resource (mode 1 activation, 2 deactivation).
int rc_gmthrd_rsctoact(const char* grpname, const char* rscname, int mode);

// Group start and stop worker threads; the argument is the group's registered THINFO.
void* rc_gmthrd_strtgrp_thread(void* param);
void* rc_gmthrd_stopgrp_thread(void* param);

// Move (source alive) and failover (source gone) threads; the argument is the group's
// registered THINFO, the result the outcome as an int.
void* rc_gmthrd_movegrp_thread(void* param);
void* rc_gmthrd_fovrgrp_thread(void* param);

// Resource marking by the dependency lists: down follows `depend`, up `depended`; with
// `actonly` 1 only resources whose current server is this one are marked (the walk still
// goes through the others). Each resource is visited once per call.
void rc_gmthrd_xxxdown(RC_OPERATE_RSCAREAS* t, const char* rscname, int actonly);
void rc_gmthrd_xxxup(RC_OPERATE_RSCAREAS* t, const char* rscname, int actonly);
void rc_gmthrd_xxxall(RC_OPERATE_RSCAREAS* t, int actonly);
void rc_gmthrd_xxxdown_type(RC_OPERATE_RSCAREAS* t, const char* rscname, const char* type);
void rc_gmthrd_xxxup_type(RC_OPERATE_RSCAREAS* t, const char* rscname, const char* type);
void rc_gmthrd_xxxall_type(RC_OPERATE_RSCAREAS* t, const char* type);

// Final actions after a failed start (normalstat 1) or stop (2), and the halt counter.
int rc_gmthrd_rscerract(const char* grpname, int normalstat, int bskip, int bfact);
int rc_gmthrd_reghalt(void);
