// Request handlers of the control daemon as the rest of the daemon sees them: the API
// start and stop, the handlers called directly, the server-to-server talk channel and its
// records. Every talk record opens with RC_TALKDAT; integers travel in network order.
#pragma once

#include <cstdint>

#include "moxapi.h"

#include "api/rc_dat.h"
#include "api/talk_records.h"

int rc_api_init(void);
int rc_api_term(void);
// Joins the thread of a stop the daemon requested itself (the end of the run).
void rc_api_stop_join(void);
// The callback the API server library calls for every request.
int rc_api_callback(int code, void* in, int insize, void** out, int* outsize);
int rc_api_rctalk_callback(void* in, int insize, void** out, int* outsize);
int rc_api_convert_rctalk_idata(int code, void* data, int hton);
int rc_api_convert_rctalk_odata(int code, void* data, int size, int hton);
// 0, or RC_ERROR_PARAM when a growing reply's count needs more bytes than `size`.
int rc_api_check_rctalk_odata(int code, const void* data, int size, int hton);
// Server stop (7): a request from outside (`out` given) runs the stop routine in its own
// thread; the daemon's own stop record (`out` null) hands it to a thread of its own.
int rc_api_srv_stop(void* in, int insize, void** out, int* outsize);
// Control requests that change groups and servers.
int rc_api_grp_restart(void* in, int insize, void** out, int* outsize);         // 2
int rc_api_grp_start(void* in, int insize, void** out, int* outsize);           // 3
int rc_api_grp_stop(void* in, int insize, void** out, int* outsize);            // 4
int rc_api_grp_move(void* in, int insize, void** out, int* outsize);            // 5
int rc_api_grp_failover(void* in, int insize, void** out, int* outsize);        // 6
int rc_api_allsrv_stop(void* in, int insize, void** out, int* outsize);         // 8
int rc_api_to_extend(void* in, int insize, void** out, int* outsize);           // 9
int rc_api_allto_extend(void* in, int insize, void** out, int* outsize);        // 10
int rc_api_allgrp_failover(void* in, int insize, void** out, int* outsize);     // 59
int rc_api_grp_migrate(void* in, int insize, void** out, int* outsize);         // 60
int rc_api_rsc_restart(void* in, int insize, void** out, int* outsize);         // 1
int rc_api_rsc_start(void* in, int insize, void** out, int* outsize);           // 37
int rc_api_rsc_stop(void* in, int insize, void** out, int* outsize);            // 38
int rc_api_ctrl_mon(void* in, int insize, void** out, int* outsize);            // 39
int rc_api_rsc_restart_ex(void* in, int insize, void** out, int* outsize);      // 53
int rc_api_svr_fast_hbtimeout(void* in, int insize, void** out, int* outsize);  // 77
// The stop routine (option word of the stop request); always 0.
int rc_api_srv_stop_thread(int opt);
// The talk stop order: accepted once, its routine started in a detached thread.
int rc_api_talk_srv_stop(int all, uint32_t opt);
int rc_api_setevt(void* in, int insize, void** out, int* outsize);
int rc_api_enum_srv(void* in, int insize, void** out, int* outsize);
int rc_api_enum_grp(void* in, int insize, void** out, int* outsize);
int rc_api_enum_rsc(void* in, int insize, void** out, int* outsize);
int rc_api_enum_mon(void* in, int insize, void** out, int* outsize);
int rc_api_enum_np(void* in, int insize, void** out, int* outsize);
int rc_api_get_grp_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_rsccom(void* in, int insize, void** out, int* outsize);
int rc_api_get_rsc_dependency(const char* grpname, const char* rscname, char** depend,
                              char** depended);

// Handlers of the table (codes in the comments) and the frame around them.
extern const rc_ctl_callback rc_api_ctl_callbacks[79];
extern char lsbrel[256];     // OS description found at start
extern char lsbrelver[256];  // OS release found at start
// Finds the OS description and release (lsb_release, else /etc/os-release) into
// lsbrel/lsbrelver and the environment record; never fails.
void rc_api_find_osrel(void);
double rc_api_convert_double(double value);
int rc_api_enum_ic(void* in, int insize, void** out, int* outsize);  // 15
int rc_api_enum_rsc_bygrpname(void* in, int insize, void** out, int* outsize);
int rc_api_enum_rsc_byrsctype(void* in, int insize, void** out, int* outsize);
int rc_api_get_mox_info(void* in, int insize, void** out, int* outsize);     // 16
int rc_api_get_moxadd_info(void* in, int insize, void** out, int* outsize);  // 17
int rc_api_get_srv_info(void* in, int insize, void** out, int* outsize);     // 18
int rc_api_get_rsc_info(void* in, int insize, void** out, int* outsize);     // 20
int rc_api_get_disk_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_exec_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_fip_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_nas_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_raw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_md_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_vxdg_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_vxvol_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_mdagent_info(void* in, int insize, void** out, int* outsize);     // 29
int rc_api_get_mdagentadd_info(void* in, int insize, void** out, int* outsize);  // 30
int rc_api_get_rsc_prop(void* in, int insize, void** out, int* outsize);         // 31
int rc_api_get_mon_prop(void* in, int insize, void** out, int* outsize);         // 32
int rc_api_get_rsc_params(void* in, int insize, void** out, int* outsize);       // 33
int rc_api_get_mon_params(void* in, int insize, void** out, int* outsize);       // 34
int rc_api_get_srv_info_ex(void* in, int insize, void** out, int* outsize);      // 35
int rc_api_get_mox_info_ex(void* in, int insize, void** out, int* outsize);      // 41
int rc_api_set_cpufreq(void* in, int insize, void** out, int* outsize);          // 57
int rc_api_get_cpufreq(void* in, int insize, void** out, int* outsize);          // 58
int rc_api_grpwait_cancel(void* in, int insize, void** out, int* outsize);       // 67
int rc_api_get_timeinfo_srv(void* in, int insize, void** out, int* outsize);     // 69
int rc_api_get_timeinfo_grp(void* in, int insize, void** out, int* outsize);     // 70
int rc_api_get_timeinfo_mon(void* in, int insize, void** out, int* outsize);     // 71
int rc_api_clear_timeinfo(void* in, int insize, void** out, int* outsize);       // 72
int rc_api_delivery_timeinfo(void* in, int insize, void** out, int* outsize);    // 73
int rc_api_get_rsc_depend_list(void* in, int insize, void** out, int* outsize);  // 75
int rc_api_get_srvtime_info(void* in, int insize, void** out, int* outsize);     // 76
int rc_api_set_ocwminfo(void* in, int insize, void** out, int* outsize);         // 78
int rc_api_get_srv_stat(void* in, int insize, void** out, int* outsize);         // 23
int rc_api_get_grp_stat(void* in, int insize, void** out, int* outsize);         // 24
int rc_api_get_rsc_stat(void* in, int insize, void** out, int* outsize);         // 25
int rc_api_get_mon_stat(void* in, int insize, void** out, int* outsize);         // 26
int rc_api_get_ic_stat(void* in, int insize, void** out, int* outsize);          // 27
int rc_api_get_bootwait_stat(void* in, int insize, void** out, int* outsize);    // 28
int rc_api_get_np_info(void* in, int insize, void** out, int* outsize);          // 42
int rc_api_get_np_ping_info(void* in, int insize, void** out, int* outsize);     // 43
int rc_api_get_srv_stat_ex(void* in, int insize, void** out, int* outsize);      // 44
int rc_api_get_np_stat(void* in, int insize, void** out, int* outsize);          // 45
int rc_api_get_mon_ret(void* in, int insize, void** out, int* outsize);          // 61
int rc_api_get_ic_stat_old(void* in, int insize, void** out, int* outsize);      // 63
int rc_api_get_np_stat_old(void* in, int insize, void** out, int* outsize);      // 64
int rc_api_get_mon_stat_ex(void* in, int insize, void** out, int* outsize);      // 65
int rc_api_get_mon_ret_ex(void* in, int insize, void** out, int* outsize);       // 74
int rc_api_get_srvadd_info(void* in, int insize, void** out, int* outsize);      // 51
int rc_api_server_action(void* in, int insize, void** out, int* outsize);        // 52
int rc_api_enum_srvgrp(void* in, int insize, void** out, int* outsize);          // 54
int rc_api_enum_srvgrp_srv(void* in, int insize, void** out, int* outsize);      // 55
int rc_api_get_moxadd_info_ex(void* in, int insize, void** out, int* outsize);   // 56
int rc_api_enum_grp_srvgrp(void* in, int insize, void** out, int* outsize);      // 62
int rc_api_get_moxjra_info(void* in, int insize, void** out, int* outsize);      // 66
int rc_api_get_mon_info(void* in, int insize, void** out, int* outsize);         // 21
int rc_api_get_ic_info(void* in, int insize, void** out, int* outsize);          // 22
int rc_api_get_diskw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_ipw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_pidw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_userw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_mdw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_mdnw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_raww_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_vxdw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_vxvolw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_miiw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_mtw_info(void* in, int insize, void** out, int* outsize);
int rc_api_get_mgipinfo(void* in, int insize, void** out, int* outsize);   // 36
int rc_api_get_rscvals(void* in, int insize, void** out, int* outsize);    // 47
int rc_api_get_moncom(void* in, int insize, void** out, int* outsize);     // 48
int rc_api_get_monvals(void* in, int insize, void** out, int* outsize);    // 49
int rc_api_get_moncom_ex(void* in, int insize, void** out, int* outsize);  // 68
// The common record of a resource for the daemon's own use: code 46's record, with the
// defaults the daemon runs on for settings that a configuration leaves out.
int rc_api_get_rsccom_core(const char* name, void** out, int* outsize);
