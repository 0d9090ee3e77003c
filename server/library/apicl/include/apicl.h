// libmoxapicl: the client of the cluster API. A program asks the control daemon of any
// server for status and operations:
//
//     apicl_init("grp");                          // once per use, counted
//     void* h = nullptr;
//     if (apicl_connect("node2", &h) == 0) {      // "localhost" is this server
//         int rc = apicl_grp_start(h, "failover1", 0);
//         MOX_NAME* names = nullptr; int size = 0;
//         apicl_grp_enum(h, nullptr, nullptr, &size);   // AC_ERROR_BUFFER + size needed
//         ...
//         apicl_close(h);
//     }
//     apiclw_grp_start("node2", "failover1", 0);  // connect, request, close
//     apicl_term("grp");
//
// Every function returns 0, an AC_ERROR_* code of this library, or the non-zero status of
// the server's reply unchanged. A query takes the caller's buffer and an in/out size in
// bytes: on AC_ERROR_BUFFER the size holds the bytes needed. Replies arrive in host order.
#pragma once

#include <cstdint>

#include "mox_export.h"
#include "moxapi.h"

// AC_ERROR_OTHER, _PARAM, _ALLOC, _SOCK and _DISCON come with moxapi.h.
#define AC_ERROR_LOCK 0x1000004
#define AC_ERROR_HANDLE 0x1000005
#define AC_ERROR_BUFFER 0x1000006
#define AC_ERROR_NOTFOUND 0x1000007
#define AC_ERROR_NOTINIT 0x1000008
#define AC_ERROR_NOTCONN 0x1000009
#define AC_ERROR_SELECT 0x100000a
#define AC_ERROR_RANGE 0x100000b
#define AC_ERROR_TIMEOUT 0x100000d
#define AC_ERROR_BUSY 0x100000e
#define AC_ERROR_XML 0x1000010
#define AC_ERROR_DOWN 0x1000011
#define AC_ERROR_NOTEVT 0x1000012
#define AC_ERROR_QUEUE 0x1000013
#define AC_ERROR_EVTWATCH 0x1000014
#define AC_ERROR_PROC 0x1000016
#define AC_ERROR_GETEXITCODE 0x1000017
#define AC_ERROR_EXECCMD 0x1000018
#define AC_ERROR_TRNCL 0x1000019
#define AC_ERROR_SEMINIT 0x100001a
#define AC_ERROR_WAITPID 0x100001b
#define AC_ERROR_PTHATTRINIT 0x100001c
#define AC_ERROR_PTHCREATE 0x100001d
#define AC_ERROR_PTHCANCEL 0x100001e

// ---------------------------------------------------------------- library and connections

MOX_API int apicl_init(const char* type);
MOX_API int apicl_term(const char* type);
MOX_API int apicl_setport(int dst, int src);
MOX_API int apicl_settout(uint32_t sec);
// A bound on every call the calling thread makes until apicl_cleardeadline(): a connect or
// a wait for a reply that would go on past `ms` milliseconds from now gives up as the API
// time-out does. For a caller whose own wait is shorter than that time-out.
MOX_API int apicl_setdeadline(uint32_t ms);
MOX_API void apicl_cleardeadline(void);
MOX_API int apicl_setlog(void);
MOX_API int apicl_connect(const char* host, void** handle);
MOX_API int apicl_close(void* handle);

// Queries a caller is about to make on a handle, sent together so that one round trip
// answers them all: each is queued, apicl_ahead_send sends them and waits for every answer,
// and the caller's later calls of the same queries, in the same order, take those answers
// without a further exchange. A call of anything else first drops what is left. For
// read-only queries only: the server answers them whether or not they are then asked.
MOX_API int apicl_ahead_grp_enum(void* handle, const char* type);
MOX_API int apicl_ahead_srvstat_get(void* handle, const char* name);
MOX_API int apicl_ahead_send(void* handle);
// The same, with the caller's own work done once the queries are sent and before their
// answers are awaited. The work is done exactly once, whatever the outcome.
MOX_API int apicl_ahead_send_with(void* handle, void (*meanwhile)(void*), void* arg);

// ---------------------------------------------------------------- operations

MOX_API int apicl_grp_start(void* handle, const char* name, uint32_t opt);
MOX_API int apiclw_grp_start(const char* host, const char* name, uint32_t opt);
MOX_API int apicl_grp_stop(void* handle, const char* name, uint32_t opt);
MOX_API int apiclw_grp_stop(const char* host, const char* name, uint32_t opt);
MOX_API int apicl_grp_move(void* handle, const char* dst, const char* name, uint32_t opt);
MOX_API int apiclw_grp_move(const char* host, const char* dst, const char* name, uint32_t opt);
MOX_API int apicl_grp_failover(void* handle, const char* dst, const char* name, uint32_t opt);
MOX_API int apiclw_grp_failover(const char* host, const char* dst, const char* name, uint32_t opt);
MOX_API int apicl_grp_restart(void* handle, const char* name, uint32_t opt);
MOX_API int apiclw_grp_restart(const char* host, const char* name, uint32_t opt);
MOX_API int apicl_rsc_restart(void* handle, const char* name, uint32_t opt);
MOX_API int apiclw_rsc_restart(const char* host, const char* name, uint32_t opt);
MOX_API int apicl_srv_stop(void* handle, uint32_t opt);
MOX_API int apiclw_srv_stop(const char* host, uint32_t opt);
MOX_API int apicl_allsrv_stop(void* handle, uint32_t opt);
MOX_API int apiclw_allsrv_stop(const char* host, uint32_t opt);
MOX_API int apicl_to_extend(void* handle, uint32_t ratio, uint32_t time);
MOX_API int apiclw_to_extend(const char* host, uint32_t ratio, uint32_t time);
MOX_API int apicl_allto_extend(void* handle, uint32_t ratio, uint32_t time);
MOX_API int apiclw_allto_extend(const char* host, uint32_t ratio, uint32_t time);
MOX_API int apicl_mon_ctrl(void* handle, const char* type, const char* name, int32_t ctrl,
                           uint32_t wait);
MOX_API int apiclw_mon_ctrl(const char* host, const char* type, const char* name, int32_t ctrl,
                            uint32_t wait);
MOX_API int apicl_srvmon_ctrl(void* handle, const char* type, const char* name, int32_t ctrl,
                              uint32_t wait);
MOX_API int apiclw_srvmon_ctrl(const char* host, const char* type, const char* name, int32_t ctrl,
                               uint32_t wait);
MOX_API int apicl_rsc_start(void* handle, const char* name, const char* type, const char* grpname,
                            uint32_t opt);
MOX_API int apiclw_rsc_start(const char* host, const char* name, const char* type,
                             const char* grpname, uint32_t opt);
MOX_API int apicl_rsc_restart_ex(void* handle, const char* name, const char* type,
                                 const char* grpname, uint32_t opt);
MOX_API int apiclw_rsc_restart_ex(const char* host, const char* name, const char* type,
                                  const char* grpname, uint32_t opt);
MOX_API int apicl_rsc_stop(void* handle, const char* name, const char* type, const char* grpname,
                           uint32_t opt);
MOX_API int apiclw_rsc_stop(const char* host, const char* name, const char* type,
                            const char* grpname, uint32_t opt);
MOX_API int apicl_srv_action(void* handle, const char* type, int32_t opt, int32_t timer);
MOX_API int apiclw_srv_action(const char* host, const char* type, int32_t action, int32_t timer);
MOX_API int apicl_cpufreq_set(void* handle, const char* type, const char* value);
MOX_API int apiclw_cpufreq_set(const char* host, const char* type, const char* value);
MOX_API int apicl_allgrp_failover(void* handle, const char* dst, MOX_RESULT* results, int* size,
                                  uint32_t opt);
MOX_API int apiclw_allgrp_failover(const char* host, const char* dst, MOX_RESULT* results,
                                   int* size, uint32_t opt);
MOX_API int apicl_grp_migrate(void* handle, const char* dst, const char* name, uint32_t opt);
MOX_API int apiclw_grp_migrate(const char* host, const char* dst, const char* name, uint32_t opt);
MOX_API int apicl_grpwait_cancel(void* handle, const char* name, uint32_t opt);
MOX_API int apiclw_grpwait_cancel(const char* host, const char* name, uint32_t opt);
MOX_API int apicl_timeinfo_clear(void* handle, const char* srvname, uint32_t opt,
                                 const char* target);
MOX_API int apiclw_timeinfo_clear(const char* host, const char* srvname, uint32_t opt,
                                  const char* target);
// Sends nothing (and returns 0) while the time-information switch is off.
MOX_API int apicl_timeinfo_delivery(void* handle, uint32_t opt);
MOX_API int apicl_fast_timeout(void* handle, const char* reqsrvname);
MOX_API int apiclw_fast_timeout(const char* host, const char* reqsrvname);
MOX_API int apicl_ocwminfo_set(void* handle, const MOX_OCW_MINFO* info, uint32_t opt);
MOX_API int apiclw_ocwminfo_set(const char* host, const MOX_OCW_MINFO* info, uint32_t opt);
// No request: *conic becomes 0.
MOX_API int apicl_ic_infoget(void* handle, const char* name, int* conic);
MOX_API int apiclw_ic_infoget(const char* host, const char* name, int* conic);

// ---------------------------------------------------------------- asynchronous operations
// 0 means only that the worker started; its outcome shows in the trace alone.

MOX_API int apiclw_grp_start_async(const char* host, const char* name, uint32_t opt);
MOX_API int apiclw_grp_stop_async(const char* host, const char* name, uint32_t opt);
MOX_API int apiclw_grp_move_async(const char* host, const char* dst, const char* name,
                                  uint32_t opt);
MOX_API int apiclw_grp_migrate_async(const char* host, const char* dst, const char* name,
                                     uint32_t opt);
MOX_API int apiclw_rsc_start_async(const char* host, const char* name, const char* type,
                                   const char* grpname, uint32_t opt);
MOX_API int apiclw_rsc_stop_async(const char* host, const char* name, const char* type,
                                  const char* grpname, uint32_t opt);
MOX_API int apiclw_srv_stop_async(const char* host, uint32_t opt);
MOX_API int apiclw_timeinfo_delivery(const char* host, uint32_t opt);
// Waits up to `seconds` until no worker of this process is left running: a program calls it
// before it exits, as the library's statics are destroyed under a worker still running.
// 0, or AC_ERROR_TIMEOUT while one still runs.
MOX_API int apicl_wait_async(int seconds);

// ---------------------------------------------------------------- stop and wait
// The stop (or monitor suspend) is sent through the API, then its effect is read from the
// transaction servers every 3 seconds: 0x1000021 when it did not show within the stop wait.

MOX_API int apiclw_srv_stop_sync(const char* host, uint32_t opt);
MOX_API int apiclw_allsrv_stop_sync(const char* host, uint32_t opt);
MOX_API int apiclw_mon_ctrlstop_sync(const char* host, const char* type, const char* name,
                                     uint32_t wait);

// ---------------------------------------------------------------- through the transaction servers
// host is not used: the servers are those of the local configuration (param_get: name).

MOX_API int apiclw_param_get(const char* host, const char* name, const char* type, int insize,
                             const void* inbuff, int* outsize, void* outbuff);
MOX_API int apiclw_srvstat_get_trn(const char* host, MOX_SRV_STAT_TRN* stat, int* size);
MOX_API int apiclw_mdstat_get_trn(const char* host, MOX_MD_STAT_TRN* stat, int* size);

// ---------------------------------------------------------------- event and time-information watch
// Everything happens on this server; host must not be null but names nothing.

MOX_API int apiclw_start_event_watch(const char* host, uint32_t event);
MOX_API int apiclw_stop_event_watch(const char* host);
// AC_ERROR_NOTEVT when the queue is empty.
MOX_API int apiclw_get_event_info(const char* host, MOX_EVT_INFO* info);
// *flag: 0 nothing, 1 events, 2 alert log changed; *selfto seconds.
MOX_API int apiclw_wait_event_watch(const char* host, int* flag, int* selfto);
// *flag: 0 or 3 (time information changed).
MOX_API int apiclw_wait_timeinfo_watch(const char* host, int* flag, int* selfto);

// ---------------------------------------------------------------- this server's cluster command
// Run on the calling server whatever host names (it must not be null). opt 1 start,
// 2 resume, 0x1001 start with the process manager and the mirror agent. 0x1000023: the
// command failed on some servers.

MOX_API int apiclw_srv_start(const char* host, const char* name, uint32_t opt);
MOX_API int apiclw_allsrv_start(const char* host, uint32_t opt);
MOX_API int apiclw_md_start(const char* host, const char* name, uint32_t opt);
MOX_API int apiclw_md_stop(const char* host, const char* name, uint32_t opt);
// object 1 web manager, 2 alert synchronisation, 3 both; name null: all servers. Does not
// wait for the command.
MOX_API int apiclw_mgr_alt_restart(const char* host, const char* name, int32_t object,
                                   uint32_t opt);

// ---------------------------------------------------------------- server connections

// Marks srvname's interconnects unusable and shuts its open connections; waits up to
// timeout seconds for them to be closed by their threads.
MOX_API int apicl_srvdiscon(const char* srvname, int timeout);
// *stat 1: name is online for the node manager but none of its API interconnects is.
MOX_API int apiclw_check_icstat(const char* host, const char* name, int* stat, uint32_t opt);
// The talk channel's block as request 0x10000001; *outsize: capacity in, reply size out.
MOX_API int apicl_rc_talk(void* handle, const void* indata, int insize, void* outdata,
                          int* outsize);
MOX_API int apiclw_rc_talk(const char* host, const void* indata, int insize, void* outdata,
                           int* outsize);

// ---------------------------------------------------------------- enumerations and information

#define APICL_QUERY0(fn, T)                                  \
    MOX_API int apicl_##fn(void* handle, T* buf, int* size); \
    MOX_API int apiclw_##fn(const char* host, T* buf, int* size);
#define APICL_QUERY1(fn, a1, T)                                              \
    MOX_API int apicl_##fn(void* handle, const char* a1, T* buf, int* size); \
    MOX_API int apiclw_##fn(const char* host, const char* a1, T* buf, int* size);

APICL_QUERY0(srv_enum, MOX_NAME)
APICL_QUERY1(grp_enum, type, MOX_NAME)
MOX_API int apicl_rsc_enum(void* handle, const char* type, const char* grpname, MOX_NAME* names,
                           int* size);
MOX_API int apiclw_rsc_enum(const char* host, const char* type, const char* grpname,
                            MOX_NAME* names, int* size);
APICL_QUERY1(mon_enum, type, MOX_NAME)
APICL_QUERY1(ic_enum, type, MOX_NAME)
APICL_QUERY1(np_enum, type, MOX_NAME)
APICL_QUERY1(srvgrp_enum, type, MOX_NAME)
APICL_QUERY1(srvgrp_srv_enum, name, MOX_NAME)
MOX_API int apicl_grp_srvgrp_enum(void* handle, const char* type, const char* grpname,
                                  MOX_NAME* names, int* size);
MOX_API int apiclw_grp_srvgrp_enum(const char* host, const char* type, const char* grpname,
                                   MOX_NAME* names, int* size);
MOX_API int apicl_rsc_dependency_get(void* handle, const char* grpname, const char* rscname,
                                     int32_t opt, MOX_NAME_INFO* list, int* size);
MOX_API int apiclw_rsc_dependency_get(const char* host, const char* grpname, const char* rscname,
                                      int32_t opt, MOX_NAME_INFO* list, int* size);
MOX_API int apicl_srv_timeinfo_enum(void* handle, const char* srvname, int32_t type,
                                    MOX_TIME_INFO* info, int* size);
MOX_API int apiclw_srv_timeinfo_enum(const char* host, const char* srvname, int32_t type,
                                     MOX_TIME_INFO* info, int* size);
MOX_API int apicl_grp_timeinfo_enum(void* handle, const char* srvname, const char* name,
                                    int32_t type, MOX_TIME_INFO* info, int* size);
MOX_API int apiclw_grp_timeinfo_enum(const char* host, const char* srvname, const char* name,
                                     int32_t type, MOX_TIME_INFO* info, int* size);
MOX_API int apicl_mon_timeinfo_enum(void* handle, const char* srvname, const char* name,
                                    int32_t type, MOX_TIME_INFO* info, int* size);
MOX_API int apiclw_mon_timeinfo_enum(const char* host, const char* srvname, const char* name,
                                     int32_t type, MOX_TIME_INFO* info, int* size);
APICL_QUERY0(clsinfo_get, MOX_CLS_INFO)
APICL_QUERY0(clsinfo_get_ex, MOX_CLS_INFO_EX)
APICL_QUERY0(clsaddinfo_get, MOX_CLSADD_INFO)
APICL_QUERY0(clsaddinfo_get_ex, MOX_CLSADD_INFO_EX)
APICL_QUERY0(clsjrainfo_get, MOX_CLSJRA_INFO)
APICL_QUERY0(mdagentinfo_get, MOX_MDAGENT_INFO)
APICL_QUERY0(mdagentaddinfo_get, MOX_MDAGENTADD_INFO)
APICL_QUERY0(mgip_get, MOX_MGIP_INFO)
APICL_QUERY0(cpufreq_get, MOX_CPUFREQ_INFO)
APICL_QUERY1(srvinfo_get, name, MOX_SRV_INFO)
APICL_QUERY1(srvinfo_get_ex, name, MOX_SRV_INFO_EX)
APICL_QUERY1(srvaddinfo_get, name, MOX_SRVADD_INFO)
APICL_QUERY1(srvtimeinfo_get, name, MOX_SRVTIME_INFO)
APICL_QUERY1(grpinfo_get, name, MOX_GRP_INFO)
APICL_QUERY1(rscinfo_get, name, void)
APICL_QUERY1(rscprop_get, name, void)
MOX_API int apicl_rscparam_get(void* handle, const char* name, uint32_t type, const char* path,
                               void* info, int* size);
MOX_API int apiclw_rscparam_get(const char* host, const char* name, uint32_t type, const char* path,
                                void* info, int* size);
APICL_QUERY1(moninfo_get, name, void)
APICL_QUERY1(monprop_get, name, void)
MOX_API int apicl_monparam_get(void* handle, const char* name, uint32_t type, const char* path,
                               void* info, int* size);
MOX_API int apiclw_monparam_get(const char* host, const char* name, uint32_t type, const char* path,
                                void* info, int* size);
APICL_QUERY1(icinfo_get, name, MOX_IC_INFO)
APICL_QUERY1(npinfo_get, name, MOX_NP_INFO)
MOX_API int apicl_nppinginfo_get(void* handle, const char* name, MOX_NP_PING_INFO* info, int* size,
                                 int32_t devid);
MOX_API int apiclw_nppinginfo_get(const char* host, const char* name, MOX_NP_PING_INFO* info,
                                  int* size, int32_t devid);
// Size probes: a null buffer with a large enough size answers 0 and the size.
MOX_API int apicl_rsccom_get(void* handle, const char* name, const char* type, const char* grpname,
                             void* info, int* size);
MOX_API int apiclw_rsccom_get(const char* host, const char* name, const char* type,
                              const char* grpname, void* info, int* size);
MOX_API int apicl_rscvals_get(void* handle, const char* name, const char* type, const char* grpname,
                              const char* srvname, MOX_VALUE* info, int* size);
MOX_API int apiclw_rscvals_get(const char* host, const char* name, const char* type,
                               const char* grpname, const char* srvname, MOX_VALUE* info,
                               int* size);
MOX_API int apicl_moncom_get(void* handle, const char* name, const char* type, MOX_MON_COMMON* info,
                             int* size);
MOX_API int apiclw_moncom_get(const char* host, const char* name, const char* type,
                              MOX_MON_COMMON* info, int* size);
MOX_API int apicl_moncom_get_ex(void* handle, const char* name, const char* type,
                                MOX_MON_COMMON_EX* info, int* size);
MOX_API int apiclw_moncom_get_ex(const char* host, const char* name, const char* type,
                                 MOX_MON_COMMON_EX* info, int* size);
MOX_API int apicl_monvals_get(void* handle, const char* name, const char* type, const char* srvname,
                              MOX_VALUE* info, int* size);
MOX_API int apiclw_monvals_get(const char* host, const char* name, const char* type,
                               const char* srvname, MOX_VALUE* info, int* size);

// ---------------------------------------------------------------- status

APICL_QUERY1(srvstat_get, name, MOX_SRV_STAT)
APICL_QUERY1(srvstat_get_ex, name, MOX_SRV_STAT_EX)
APICL_QUERY0(srvstat_all_get, MOX_ALLSRV_STAT)
APICL_QUERY0(srvstat_all_get_ex, MOX_ALLSRV_STAT_EX)
APICL_QUERY1(grpstat_grp_get, name, MOX_GRP_STAT)
APICL_QUERY1(grpstat_srv_get, name, MOX_GRPSRV_STAT)
APICL_QUERY0(grpstat_all_get, MOX_ALLGRP_STAT)
APICL_QUERY1(grpstat_rsc_get, name, MOX_GRPRSC_STAT)
APICL_QUERY1(rscstat_rsc_get, name, MOX_RSC_STAT)
APICL_QUERY1(rscstat_srv_get, name, MOX_RSCSRV_STAT)
APICL_QUERY1(monstat_mon_get, name, MOX_MON_STAT)
APICL_QUERY1(monstat_mon_get_ex, name, MOX_MON_STAT)
APICL_QUERY1(monstat_srv_get, name, MOX_MONSRV_STAT)
APICL_QUERY1(monstat_srv_get_ex, name, MOX_MONSRV_STAT)
APICL_QUERY0(monstat_all_get, MOX_ALLMON_STAT)
APICL_QUERY0(monstat_all_get_ex, MOX_ALLMON_STAT)
APICL_QUERY1(monret_srv_get, name, MOX_RESULT)
MOX_API int apicl_monret_mon_get(void* handle, const char* name, int32_t* result, int32_t opt);
MOX_API int apiclw_monret_mon_get(const char* host, const char* name, int32_t* result, int32_t opt);
APICL_QUERY1(icstat_get, name, MOX_IC_STAT)
// Earlier form: the record's integers stay in the server's byte order.
APICL_QUERY1(icstat_get_old, name, MOX_IC_STAT)
MOX_API int apicl_waitstat_get(void* handle, uint32_t* stat);
MOX_API int apiclw_waitstat_get(const char* host, uint32_t* stat);
APICL_QUERY1(npstat_get, name, MOX_NP_STAT)
APICL_QUERY1(npstat_get_old, name, MOX_NP_STAT)
// Answers from this server alone (color 2, or 10 while a suspend or resume is posted) when
// the handle is unusable or the server does not answer.
APICL_QUERY0(clsstat_get, MOX_CLS_STAT)

#undef APICL_QUERY0
#undef APICL_QUERY1
