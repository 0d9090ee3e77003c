// Control daemon moxrc: the process-wide state every source of the daemon shares, the
// shutdown modes, the result codes and the trace entry points.
//
// The main thread (daemon/rc_main.cpp) brings the daemon up in a fixed order, each step
// with its own exit code: the parent check and policies (daemon/rc_startup.cpp), the trace
// logs (daemon/trace.cpp), the shared segments, the check of the configuration and the
// settings (daemon/rc_settings.cpp, published as rc_settings()), the group manager, the
// request handlers and the workers. It then tells the process manager it is ready, starts
// the node-map watcher (watch/rc_watch.cpp) and waits for an action relayed by the process
// manager; daemon/rc_end.cpp holds the shutdown modes and how the daemon ends its server or
// itself. Flags that several threads poll are atomics: they only ever go from 0 to 1
// within one run. Threads that outlive the call starting them are owned by an RcWorkers
// (rc_workers.h) or a cs::Worker and joined at the end of the run, before the segments and
// the log go; group workers and kicks that no caller waits for are owned by the group
// manager (rc_gmint_adopt) and joined there.
//
// Events are raised by name (RCEVT(rc_ev::group_started, grp)): the constants come from the
// catalogue messages/rc.msg.us, and a raise whose arguments are not the kinds its text asks
// for does not compile.
//
// The folders of src/, by concern:
// - daemon/: start-up and end, settings, trace logs, the state below (rc_state.cpp) and
//   the event notices to every live server (enterevt.cpp).
// - watch/: the node-map watcher and its side threads (rc_sub.cpp: group check, resource
//   data, server times), the previous-server list and the autonomic list (rc_side.h).
// - operations/ (grpmgr_*, grpmgr.h): what the daemon is asked to do with groups and
//   resources: start, stop and restart (grpmgr_grp.cpp, grpmgr_rsc.cpp), move, failover
//   and migration (grpmgr_move.cpp), placement at cluster start (grpmgr_nego.cpp,
//   grpmgr_place.cpp), failover of lost servers (grpmgr_srvfo.cpp), monitor control
//   (grpmgr_mon.cpp).
// - manager/ (gmint_*, gmint.h): the group manager's internals: configuration access and
//   conversions (gmint_xml.cpp, gmint_conv.cpp, gmint_values.cpp), the worker registry and
//   talk client (gmint_talk.cpp), operations here or on the server that must act
//   (gmint_ops.cpp), where a group may and should go (gmint_check.cpp, gmint_srvcheck.cpp,
//   gmint_target.cpp, gmint_anm.cpp, gmint_site.cpp, gmint_reach.cpp, gmint_depend.cpp),
//   broadcasts and the state taken over from peers (gmint_bcast.cpp, gmint_sync.cpp),
//   monitor instructions (gmint_moninst.cpp), forced stop (gmint_forcestop.cpp), and the
//   services answered for peers (gmint_api.cpp).
// - workers/ (gmthrd_*, gmthrd.h): the threads that do the work: group start and stop
//   (gmthrd_grp.cpp), a group changing server (gmthrd_move.cpp), one resource
//   (gmthrd_rsc.cpp), user scripts (gmthrd_script.cpp), the agents' environment and the
//   wait for a child (gmthrd_env.cpp), the final actions after failures (gmthrd_finact.cpp).
// - api/: the request handlers of the API (api.h) and the talk channel between servers
//   (talk_serve.cpp).
// - cpufreq/: CPU frequency control and the group manager's side of it.
// - util/ with ../include/rc_util.h and rc_workers.h: the utilities library, shared with
//   moxtrnsv.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "moxapi.h"
#include "moxlog.h"
#include "moxlog_event.h"
#include "rc_event_ids.h"

// Result codes of the control daemon.
#define RC_ERROR_OTHER 0x8000010
#define RC_ERROR_PARAM 0x8000011
#define RC_ERROR_BUSY 0x8000012
#define RC_ERROR_CANCEL 0x8000013
#define RC_ERROR_SOMEERROR 0x8000014
#define RC_ERROR_NOTCORRESPONDING 0x8000016
#define RC_ERROR_ALLOC 0x8000020
#define RC_ERROR_PTHREAD 0x8000021
#define RC_ERROR_XML 0x8000030
#define RC_ERROR_SHM 0x8000031
#define RC_ERROR_API 0x8000032
#define RC_ERROR_SEM 0x8000033
#define RC_ERROR_REG 0x8000034
#define RC_ERROR_NAME 0x8000040
#define RC_ERROR_ONLINELOCALNOW 0x8000041
#define RC_ERROR_OFFLINENOW 0x8000043
#define RC_ERROR_DEST 0x8000044
#define RC_ERROR_ONLINE 0x8000051
#define RC_ERROR_OFFLINE 0x8000052
#define RC_ERROR_HALTLIMIT 0x8000060
#define RC_ERROR_STATUS 0x8000062
#define RC_ERROR_COMM 0x8000085

// Status values of groups and resources.
#define MOX_STATUS_ONLINE 1
#define MOX_STATUS_OFFLINE 2
#define MOX_STATUS_ERROR 4
#define MOX_STATUS_UNKNOWN 9
#define MOX_STATUS_ONLINE_FAILURE 0x101
#define MOX_STATUS_OFFLINE_FAILURE 0x102
#define MOX_STATUS_ONLINE_PENDING 0x10001
#define MOX_STATUS_OFFLINE_PENDING 0x10002

#define RC_EVENT_LEVEL 0x8000

// Daemon-wide values of the environment of agents and scripts.
struct ENVBLK_EX {
    char moxinstpath[1024];
    char moxverfl[16];
    char moxvermj[16];
    int maxnode;
    char osname[256];
    char osver[256];
};

// Fast heartbeat time-out requests in progress, one slot per server; each runs on a thread
// of the API's own set, joined at the end of the run.
struct API_FAST_HBTIMEOUT {
    char excludesvrname[32][256];
};

extern char rc_localsrvname[256];
extern std::atomic<int> rc_resume;
extern std::atomic<int> rc_suspend;
extern std::atomic<int> rc_srv_end;
extern std::atomic<int> rc_main_end;
extern std::atomic<int> rc_shutdown_mode;
extern std::atomic<int> rc_normal_end;
extern std::atomic<int> rc_bootwait_end;
extern std::atomic<int> rc_all_end;
extern std::atomic<int> rc_grp_end;
extern std::atomic<int> rc_grp_emstop;
extern ENVBLK_EX g_envblk_ex;
extern API_FAST_HBTIMEOUT g_fasthbtoapi;
extern LOGLIB_OBJ* rc_tracehandle;
extern std::atomic<int> rc_traceflag;
extern LOGLIB_OBJ* rc_tracehandle_ex;
extern std::atomic<int> rc_traceflag_ex;

// The daemon's settings, read by rc_check_xml and published as one copy: a thread takes
// rc_settings() once for what it does and keeps that copy; the defaults apply until the
// read. The utilities' own knobs (common.h) are set from the same read.
struct RcSettings {
    int halt_max = 0;
    char halt_fname[1024] = "";
    int halt_lock = 1;
    int halt_rest = 0;
    int rscto_opt = 2;
    char elog_path[1024] = "";
    char elog_arcpath[1024] = "";
    int elog_rotate = 5;
    int elog_pattern = 1;
    int elog_reset = 1800;
    int nomem_interval = 1000;
    int nomem_retry = 10;
    int chkgrp_actonly = 0;
    int fo_timeout = 30;
    int skip_errchk = 0;
    int thread_stacksz = 0;
    int waitpid_short = 1;
    int em_use = 0;
    int interval_rscact = 5;
    int interval_rscdeact = 5;
    int moninst_timeout = 600;
    int moninst_srvendto = 0;
    int norecovery_rscact = 0;
    int norecovery_rscdeact = 0;
    int chkanm_grprestart = 1;
    int chkanm_rscrestart = 1;
    int hb_timeout = 0;
    int api_timeout = 86400;
    int signal_source = 0;
    int hchkuse = 1;
    int hchkintv = 60;
    int hchkretry = 10;
};
std::shared_ptr<const RcSettings> rc_settings();
void rc_publish_settings(const RcSettings& settings);

// Trace logs "rc" and "rc_ex".
int rc_trace_open(void);
void rc_trace_close(void);
int rc_trace(int level, int eid, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
int rc_trace0(int level, int eid, const char* file, int line, const char* func, const char* fmt);
int rc_trace1(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              const char* s1);
int rc_trace2(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              const char* s1, const char* s2);
int rc_trace3(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              const char* s1, const char* s2, const char* s3);
int rc_trace4(int level, int eid, const char* file, int line, const char* func, const char* fmt,
              int n, const char* s1);
int rc_trace_open_ex(void);
void rc_trace_close_ex(void);
int rc_trace_ex(int level, int eid, const char* file, int line, const char* func, const char* fmt,
                ...) __attribute__((format(printf, 6, 7)));

#define RCTR(level, ...) rc_trace((level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define RCTR_EX(level, ...) rc_trace_ex((level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Events of the "rc" catalogue by name (rc_ev::...), their arguments checked against the
// text when compiled; an id chosen at run time goes as a number taken from moxlog::id_of.
template <class E, class... A>
requires(!std::is_integral_v<E>) void rc_event(E, const char* file, int line, const char* func,
                                               A... args) {
    if (rc_traceflag != 0)
        moxlog::event(rc_tracehandle, moxlog::checked_id<E, A...>(), file, line, func, args...);
}
template <class... A>
void rc_event(int id, const char* file, int line, const char* func, A... args) {
    if (rc_traceflag != 0) moxlog::event(rc_tracehandle, id, file, line, func, args...);
}
#define RCEVT(eid, ...) rc_event((eid), __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// One of two named events with the same arguments, chosen at run time (both are checked).
template <class A, class B, class... Args>
void rc_event_either(bool first, A a, B b, const char* file, int line, const char* func,
                     Args... args) {
    if (first)
        rc_event(a, file, line, func, args...);
    else
        rc_event(b, file, line, func, args...);
}
#define RCEVT_EITHER(first, a, b, ...) \
    rc_event_either((first), (a), (b), __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// An event without arguments written as a trace line of the event level.
template <class E>
requires(!std::is_integral_v<E>) int rc_event0(E, const char* file, int line, const char* func) {
    return rc_trace0(RC_EVENT_LEVEL, moxlog::checked_id<E>(), file, line, func, nullptr);
}
#define RCEVT0(eid) rc_event0((eid), __FILE__, __LINE__, __func__)

// Owned by the start-up and end of the daemon.
int rc_term(int opt, int flags);
int rc_exec_termaction(int downopt);
int rc_decide_isolated(void);
int rc_setregterm(int normal_end);
int rc_check_exec(void);
int rc_load_policies(const char* category);
int rc_unload_policies(const char* category);
// Shutdown mode of a relayed action code, or 0 for a code that is not an end.
int rc_action_mode(int action, const char** text);

// Settings and configuration check.
int rc_check_xml(void);

// Server map of the node-map watcher.
struct RC_SRVMAP_ENTRY {
    char srvname[256];
    int srvstat;
    int foflag;
    std::atomic<int> fstopflag;
    int fstopsend;
    int fstopscriptexec;
    // The markers above were set while the node manager showed the server down: they
    // belong to that down period, and the next map that shows it online ends them, even
    // when this daemon never saw it offline in a map of its own.
    int fstopdown;
    // Lives (shmnm_getnodelife) of the server: as of the map last taken, when it announced
    // its clean end, and when it was forced off. A mark of another life than the server's
    // present one tells nothing of that server now.
    int life;
    std::atomic<int> fstoplife;
    int marklife;
};
struct RC_SRVMAP {
    int num;
    RC_SRVMAP_ENTRY* stats;
};
extern RC_SRVMAP* rc_srv_map;
int rc_alloc_srvmap(RC_SRVMAP** map);
int rc_free_srvmap(RC_SRVMAP* map);
void* rc_main(void* arg);
