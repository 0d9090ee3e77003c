// Recovery actions of a failed monitor. Restart, failover and the stops are requests to
// this server's control daemon through the API client, retried on "busy" answers; the
// final actions 8-15 run in-process through the final-action control.
//
// Threaded actions share one frame: set the action's end step, tell the start, work with
// the stop checked only before each request, leave, then release the target and raise the
// step's count. An action run in the monitor's own thread has no owner and no stop.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "actctrl.h"
#include "apicl.h"
#include "moxreg.h"
#include "moxxml.h"
#include "rm.h"
#include "shmrm.h"

namespace {

class Frame {
  public:
    Frame(RM_MON_INFO* pmon, void (*cleanup)(void*)) : pmon_(pmon), ref_(pmon->act.td.pref) {
        if (ref_ == nullptr) return;
        ref_->set_end_step(cleanup, pmon);
        ref_->entered();
    }
    // True when a stop asked this action to end (its end step has then run).
    bool cancelled() {
        if (ref_ == nullptr || !ref_->stop_check()) return false;
        RMLOG(4, "interrupted. (ret=%d type=%s name=%s tid=%#lx ref=%p)", RM_CANCELLED,
              pmon_->rsc.sztype, pmon_->rsc.szname, static_cast<unsigned long>(pthread_self()),
              static_cast<void*>(ref_));
        return true;
    }
    void leave() {
        if (left_) return;
        left_ = true;
        if (ref_ == nullptr) return;
        // A stop asked for during the last request still has its end step run.
        ref_->stop_check();
        ref_->leave();
    }

  private:
    RM_MON_INFO* pmon_;
    RmThread* ref_;
    bool left_ = false;
};

// One request per attempt, rcretry + 1 attempts; 0 success, 8 cancelled, 10 failed.
int retry_loop(Frame& f, const std::function<int()>& request, std::initializer_list<int> retry,
               const std::function<void(int)>& warn, int* last) {
    *last = 0;
    const std::shared_ptr<const RM_MYPOLICY_INFO> policy = rm_policy();
    const int attempts = policy->rcretry + 1;
    for (int i = 0; i < attempts; ++i) {
        if (f.cancelled()) return RM_CANCELLED;
        *last = request();
        if (*last == 0) return RM_OK;
        bool again = false;
        for (int code : retry) again = again || code == *last;
        if (!again) return RM_NG;
        warn(*last);
        sleep(static_cast<unsigned>(policy->rcintv > 0 ? policy->rcintv : 0));
    }
    return RM_NG;
}

struct Count {
    int (*set)(const char*, const char*, int);
    const char* call;
};
const Count script_count{shmrm_setmonscriptcnt, "shmrm_setmonscriptcnt"};
const Count restart_count{shmrm_setmonrestartcnt, "shmrm_setmonrestartcnt"};
const Count fo_count{shmrm_setmonfo, "shmrm_setmonfo"};
const Count final_count{shmrm_setmonfinactcnt, "shmrm_setmonfinactcnt"};

int raise(RM_MON_INFO* pmon, int& cur, const Count& c, int result) {
    // An action of its own thread: the monitor thread that started it logs the counts meanwhile.
    const int now = std::atomic_ref<int>(cur).fetch_add(1) + 1;
    int ret = c.set(pmon->rsc.sztype, pmon->rsc.szname, now);
    if (ret != 0) {
        RMLOG(1, "%s() failed. (type=%s rsc=%s ret=%d)", c.call, pmon->rsc.sztype, pmon->rsc.szname,
              ret);
        return RM_NG;
    }
    return result;
}

int raise_final(RM_MON_INFO* pmon, int result) {
    if (pmon->rsc.nfinal_max == 0) return result;
    return raise(pmon, pmon->rsc.nfinal_cur, final_count, result);
}

void released(RM_MON_INFO* pmon) {
    rm_release_target(pmon, false);
}

void release_cleanup(void* arg) {
    rm_release_target(static_cast<RM_MON_INFO*>(arg), true);
}

void trace_cleanup(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RMLOG(8, "cleanup. (type=%s name=%s)", pmon->rsc.sztype, pmon->rsc.szname);
}

const char* rs(RM_MON_INFO* p) {
    return p->rsc.szrelname;
}

// True when the halt counter withholds the server stop (see the halt counter policy).
bool halt_gate(RM_MON_INFO* pmon) {
    const std::shared_ptr<const RM_SETTINGS> settings = rm_settings();
    RM_MONRSC_INFO& r = pmon->rsc;
    if (settings->regpol.count <= 0) return false;
    r.nsysdn_l = r.nsysdn_c;
    if (r.nsysdn_c >= settings->regpol.count) {
        if (r.bmaxsysdn == 0) {
            r.bmaxsysdn = -1;
            RMLOG(1, "halt counter reached maximum. (type=%s rsc=%s cur=%d max=%d)", r.sztype,
                  r.szname, r.nsysdn_c, settings->regpol.count);
            RMEVENT(rm_ev::server_stops_at_maximum, settings->regpol.count, r.szname);
            int ret = reg_reset_cancel(RM_TYPE, settings->regpol.file);
            if (ret != 0)
                RMLOG(1, "reg_reset_cancel() failed. (type=%s rsc=%s ret=%d)", r.sztype, r.szname,
                      ret);
        }
        return true;
    }
    r.bmaxsysdn = 0;
    return false;
}

void count_halt(RM_MON_INFO* pmon) {
    const std::shared_ptr<const RM_SETTINGS> settings = rm_settings();
    RM_MONRSC_INFO& r = pmon->rsc;
    if (settings->regpol.count <= 0) return;
    ++r.nsysdn_c;
    int ret = reg_set(RM_TYPE, settings->regpol.file, 1, 4, &r.nsysdn_c, settings->regpol.lock);
    if (ret != 0)
        RMLOG(1, "reg_set() failed. (type=%s rsc=%s ret=%d stdncnt=%d)", r.sztype, r.szname, ret,
              r.nsysdn_c);
}

int fo_option(RM_MON_INFO* pmon) {
    return pmon->rsc.migflag != 0 ? 6 : 2;
}

int restart(RM_MON_INFO* pmon, bool rsc) {
    Frame f(pmon, release_cleanup);
    RM_MONRSC_INFO& r = pmon->rsc;
    int last = 0;
    int result = retry_loop(
        f,
        [&] {
            return rsc ? apiclw_rsc_restart(grmhostname, r.szrelname, 0)
                       : apiclw_grp_restart(grmhostname, r.szrelname, 0);
        },
        {0x100000e, 0x8000012},
        [&](int ret) {
            RMLOG(2, "retry restart. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s)", r.sztype,
                  r.szname, ret, r.szreltype, rs(pmon));
        },
        &last);
    if (result != RM_OK) {
        RMLOG(1,
              rsc ? "apiclw_rsc_restart() failed. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s)"
                  : "apiclw_grp_restart() failed. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s)",
              r.sztype, r.szname, last, r.szreltype, rs(pmon));
        RMEVENT(rm_ev::target_restart_failed, rs(pmon), r.szname);
    } else {
        RMEVENT(rm_ev::target_restarted, rs(pmon), r.szname);
    }
    f.leave();
    released(pmon);
    return raise(pmon, r.nrestart_cur, restart_count, result);
}

// One group failover of a monitor; sets `stopgrp` on a failure that found no server.
int failover_group(Frame& f, RM_MON_INFO* pmon, const char* grp, bool via_rsc) {
    RM_MONRSC_INFO& r = pmon->rsc;
    int last = 0;
    int result = retry_loop(
        f, [&] { return apiclw_grp_failover(grmhostname, r.szname, grp, fo_option(pmon)); },
        {0x100000e, 0x8000012, 0x8000045},
        [&](int ret) {
            if (via_rsc) {
                RMLOG(2, "retry failover. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s grp=%s)",
                      r.sztype, r.szname, ret, r.szreltype, rs(pmon), grp);
            } else {
                RMLOG(2, "retry failover. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s)", r.sztype,
                      r.szname, ret, r.szreltype, rs(pmon));
            }
        },
        &last);
    if (result != RM_OK) {
        r.stopgrp = last == 0x8000045 ? 1 : 0;
        if (via_rsc) {
            RMLOG(1,
                  "apiclw_grp_failover() failed. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s "
                  "grp=%s)",
                  r.sztype, r.szname, last, r.szreltype, rs(pmon), grp);
        } else {
            RMLOG(1, "apiclw_grp_failover() failed. (type=%s rsc=%s ret=%#x grp=%s)", r.sztype,
                  r.szname, last, grp);
        }
        RMEVENT(rm_ev::target_failover_failed, grp, r.szname);
    } else {
        RMEVENT(rm_ev::target_failed_over, grp, r.szname);
    }
    return result;
}

int stop_group_loop(Frame& f, RM_MON_INFO* pmon, const char* grp) {
    RM_MONRSC_INFO& r = pmon->rsc;
    int last = 0;
    const bool all = grp[0] == '\0';
    if (all) {
        RMLOG(4, "target is all group.");
    } else {
        RMLOG(4, "target is %s.", grp);
    }
    int result = retry_loop(
        f, [&] { return apiclw_grp_stop(grmhostname, all ? nullptr : grp, 0); },
        {0x100000e, 0x8000012},
        [&](int ret) {
            if (all) {
                RMLOG(2, "retry stop all group. (type=%s rsc=%s ret=%#x)", r.sztype, r.szname, ret);
            } else {
                RMLOG(2, "retry stop group. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s grp=%s)",
                      r.sztype, r.szname, ret, r.szreltype, rs(pmon), grp);
            }
        },
        &last);
    if (result != RM_OK) {
        RMLOG(1, "apiclw_grp_stop() failed. (type=%s rsc=%s ret=%#x grp=%s)", r.sztype, r.szname,
              last, all ? "all groups" : grp);
        RMEVENT(rm_ev::target_stop_failed, all ? "all groups" : grp, r.szname);
    } else {
        RMEVENT(rm_ev::target_stopped, all ? "all group" : grp, r.szname);
    }
    return result;
}

int server_stop(RM_MON_INFO* pmon, int option) {
    Frame f(pmon, trace_cleanup);
    RM_MONRSC_INFO& r = pmon->rsc;
    if (option != 1 && halt_gate(pmon)) {
        f.leave();
        return RM_OK;
    }
    int last = 0;
    const char* retry_what = option == 1   ? "stop cluster daemon"
                             : option == 2 ? "halt system"
                                           : "reboot os";
    int result = retry_loop(
        f, [&] { return apiclw_srv_stop(grmhostname, static_cast<uint32_t>(option)); },
        {0x100000e, 0x8000012},
        [&](int ret) {
            RMLOG(2, "retry %s. (type=%s rsc=%s ret=%#x)", retry_what, r.sztype, r.szname, ret);
        },
        &last);
    const int ok_event = option == 1   ? moxlog::id_of<rm_ev::cluster_stop_required, const char*>
                         : option == 2 ? moxlog::id_of<rm_ev::shutdown_required, const char*>
                                       : moxlog::id_of<rm_ev::reboot_required, const char*>;
    const int ng_event = option == 1   ? moxlog::id_of<rm_ev::cluster_stop_failed, const char*>
                         : option == 2 ? moxlog::id_of<rm_ev::shutdown_failed, const char*>
                                       : moxlog::id_of<rm_ev::reboot_failed, const char*>;
    if (result != RM_OK) {
        RMLOG(1, "apiclw_srv_stop() failed. (type=%s rsc=%s ret=%#x)", r.sztype, r.szname, last);
        RMEVENT(ng_event, r.szname);
        if (option == 1) result = RM_NG;
    } else {
        if (option != 1) count_halt(pmon);
        RMEVENT(ok_event, r.szname);
    }
    if (option == 1) {
        f.leave();
        return raise_final(pmon, result);
    }
    // Shutdown and reboot store their count before the record is left.
    result = raise_final(pmon, result);
    f.leave();
    return result;
}

}  // namespace

int rm_act_exec_script(RM_MON_INFO* pmon) {
    Frame f(pmon, trace_cleanup);
    RM_MONRSC_INFO& r = pmon->rsc;
    int ret = xmllib_reload_config();
    if (ret != 0) RMLOG(1, "xmllib_reload_config() failed(%#x).", ret);
    int result = RM_OK;
    char inst[1024] = {};
    char path[1024] = {};
    const std::string m =
        std::string("/root/monitor/") + r.sztype + "@" + r.szname + "/emergency/preaction/";
    if ((ret = rm_get_text("/root/all/path", inst, sizeof inst)) != 0) {
        RMLOG(1, "xmllib_get_value(%s) failed(%#x).", "/root/all/path", ret);
        result = RM_CANCELLED;
    } else if (rm_get_text((m + "path").c_str(), path, sizeof path) != 0) {
        result = RM_INVALID;
    } else if (path[0] == '\0') {
        RMLOG(4, "exec script: not use(path is NULL).");
    } else {
        char cmd[4096];
        int timeout = 10;
        if (rm_get_int((m + "timeout").c_str(), &timeout) != 0 || timeout <= 0) timeout = 10;
        char* blk = nullptr;
        pid_t pid = 0;
        if (rm_script_command(r.szname, path, cmd, sizeof cmd) != RM_OK) {
            result = RM_INVALID;
        } else if ((ret = rm_alloc_envblk_preact(r.sztype, r.szname, &blk, 257, 0)) != RM_OK) {
            RMLOG(1, "rm_alloc_envblk_preact(%s) failed(%#x).", r.szname, ret);
            result = ret;
        } else {
            RMLOG(4, " > path:%s,to:%d", cmd, timeout);
            RMLOG(4, " > exec script(%s) starting...", cmd);
            if (rm_prcfork_siginit(cmd, blk, &pid) != 0) {
                RMLOG(1, "prcfork_siginit() failed(%#x).", errno);
                result = RM_CANCELLED;
            } else {
                const std::string what = std::string("exec script(") + cmd + ")";
                result = rm_wait_script(pid, timeout, what.c_str());
            }
        }
        rm_free_envblk_preact(blk);
    }
    if (result == RM_OK) {
        RMEVENT(rm_ev::recovery_script_succeeded, r.szname);
    } else {
        RMEVENT(rm_ev::recovery_script_failed, r.szname);
    }
    f.leave();
    return raise(pmon, r.nscript_cur, script_count, result);
}

int rm_act_rsc_restart(RM_MON_INFO* pmon) {
    return restart(pmon, true);
}

int rm_act_grp_restart(RM_MON_INFO* pmon) {
    return restart(pmon, false);
}

int rm_act_rsc_fo(RM_MON_INFO* pmon) {
    Frame f(pmon, release_cleanup);
    RM_MONRSC_INFO& r = pmon->rsc;
    char grp[32] = {};
    int result;
    int ret = rm_rsctogrp(r.szrelname, grp);
    if (ret != RM_OK) {
        RMLOG(1, "rm_rsctogrp() failed. (type=%s rsc=%s ret=%d reltype=%s relrsc=%s)", r.sztype,
              r.szname, ret, r.szreltype, rs(pmon));
        RMEVENT(rm_ev::group_not_found, r.szrelname);
        result = RM_NG;
    } else {
        result = failover_group(f, pmon, grp, true);
    }
    f.leave();
    released(pmon);
    return raise(pmon, r.nfo_cur, fo_count, result);
}

int rm_act_grp_fo(RM_MON_INFO* pmon) {
    Frame f(pmon, release_cleanup);
    RM_MONRSC_INFO& r = pmon->rsc;
    int result;
    if (r.szrelname[0] != '\0') {
        result = failover_group(f, pmon, r.szrelname, false);
    } else {
        int last = 0;
        result = retry_loop(
            f,
            [&] {
                int size = grmgrpnum * static_cast<int>(sizeof(MOX_RESULT));
                int ret = apiclw_allgrp_failover(grmhostname, r.szname, r.grplist, &size,
                                                 static_cast<uint32_t>(fo_option(pmon)));
                if (ret == 0x8000016) {
                    RMLOG(4, "apiclw_allgrp_failover. (type=%s ret=%#x reltype=%s)", r.sztype, ret,
                          r.szreltype);
                    return 0;
                }
                return ret;
            },
            {0x100000e, 0x8000012, 0x8000045, 0x8000014},
            [&](int ret) {
                RMLOG(2, "retry failover. (type=%s ret=%#x reltype=%s relrsc=%s)", r.sztype, ret,
                      r.szreltype, rs(pmon));
            },
            &last);
        if (result == RM_NG && last != 0)
            RMLOG(2, "apiclw_allgrp_failover. (type=%s ret=%#x reltype=%s)", r.sztype, last,
                  r.szreltype);
        r.stopgrp = 0;
        for (int g = 0; r.grplist != nullptr && g < grmgrpnum; ++g)
            if (r.grplist[g].result == 0x8000045) r.stopgrp = 1;
        if (result != RM_OK) {
            RMLOG(1, "apiclw_allgrp_failover() failed. (type=%s rsc=%s ret=%#x grp=%s)", r.sztype,
                  r.szname, last, "all groups");
            RMEVENT(rm_ev::target_failover_failed, "all groups", r.szname);
        } else {
            RMEVENT(rm_ev::target_failed_over, "all groups", r.szname);
        }
    }
    f.leave();
    released(pmon);
    return raise(pmon, r.nfo_cur, fo_count, result);
}

int rm_act_rsc_stop(RM_MON_INFO* pmon) {
    Frame f(pmon, release_cleanup);
    RM_MONRSC_INFO& r = pmon->rsc;
    RMLOG(4, "target is %s.", r.szrelname);
    int last = 0;
    int result = retry_loop(
        f, [&] { return apiclw_rsc_stop(grmhostname, r.szrelname, nullptr, nullptr, 1); },
        {0x100000e, 0x8000012},
        [&](int ret) {
            RMLOG(2, "retry stop resource. (type=%s rsc=%s ret=%#x reltype=%s relrsc=%s)", r.sztype,
                  r.szname, ret, r.szreltype, rs(pmon));
        },
        &last);
    if (result != RM_OK) {
        RMLOG(1, "apiclw_rsc_stop() failed. (type=%s rsc=%s ret=%#x relrsc=%s)", r.sztype, r.szname,
              last, rs(pmon));
        RMEVENT(rm_ev::target_stop_failed, rs(pmon), r.szname);
    } else {
        RMEVENT(rm_ev::target_stopped, rs(pmon), r.szname);
    }
    f.leave();
    released(pmon);
    return raise_final(pmon, result);
}

int rm_act_grp_stop(RM_MON_INFO* pmon) {
    Frame f(pmon, release_cleanup);
    RM_MONRSC_INFO& r = pmon->rsc;
    char grp[32] = {};
    int result = RM_OK;
    bool found = true;
    if (std::strcmp(r.szreltype, "grp") == 0) {
        rm_strcopy(grp, sizeof grp, r.szrelname);
    } else if (std::strcmp(r.szreltype, "rsc") == 0) {
        int ret = rm_rsctogrp(r.szrelname, grp);
        if (ret != RM_OK) {
            RMLOG(1, "rm_rsctogrp() failed. (type=%s rsc=%s ret=%d reltype=%s relrsc=%s)", r.sztype,
                  r.szname, ret, r.szreltype, rs(pmon));
            RMEVENT(rm_ev::group_not_found, r.szrelname);
            result = RM_NG;
            found = false;
        }
    }
    if (found) result = stop_group_loop(f, pmon, grp);
    f.leave();
    released(pmon);
    return raise_final(pmon, result);
}

int rm_act_cls_stop(RM_MON_INFO* pmon) {
    return server_stop(pmon, 1);
}

int rm_act_sys_stdn(RM_MON_INFO* pmon) {
    return server_stop(pmon, 2);
}

int rm_act_sys_reboot(RM_MON_INFO* pmon) {
    return server_stop(pmon, 3);
}

int rm_act_other(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    if (halt_gate(pmon)) return RM_OK;
    count_halt(pmon);
    static const int start_events[] = {moxlog::id_of<rm_ev::sysrq_panic_requested, const char*>,
                                       moxlog::id_of<rm_ev::keepalive_reset_requested, const char*>,
                                       moxlog::id_of<rm_ev::keepalive_panic_requested, const char*>,
                                       moxlog::id_of<rm_ev::bmc_reset_requested, const char*>,
                                       moxlog::id_of<rm_ev::bmc_off_requested, const char*>,
                                       moxlog::id_of<rm_ev::bmc_cycle_requested, const char*>,
                                       moxlog::id_of<rm_ev::bmc_nmi_requested, const char*>,
                                       moxlog::id_of<rm_ev::iofencing_requested, const char*>};
    static const int fail_events[] = {moxlog::id_of<rm_ev::sysrq_panic_failed, const char*>,
                                      moxlog::id_of<rm_ev::keepalive_reset_failed, const char*>,
                                      moxlog::id_of<rm_ev::keepalive_panic_failed, const char*>,
                                      moxlog::id_of<rm_ev::bmc_reset_failed, const char*>,
                                      moxlog::id_of<rm_ev::bmc_off_failed, const char*>,
                                      moxlog::id_of<rm_ev::bmc_cycle_failed, const char*>,
                                      moxlog::id_of<rm_ev::bmc_nmi_failed, const char*>,
                                      moxlog::id_of<rm_ev::iofencing_failed, const char*>};
    const bool known = r.naction >= 0x200000b && r.naction <= 0x2000012;
    const unsigned idx = known ? r.naction - 0x200000b : 0;
    if (known) {
        RMEVENT(start_events[idx], r.szname);
    } else {
        RMLOG(1, "invalid action. (type=%s rsc=%s act=%#x)", r.sztype, r.szname, r.naction);
    }
    int result = RM_OK;
    int ret = actctrl_main(gprmlog, RM_TYPE, static_cast<int>(r.naction));
    if (ret != 0) {
        RMLOG(1, "actctrl_main() failed. (type=%s rsc=%s ret=%#x)", r.sztype, r.szname, ret);
        if (known) {
            RMEVENT(fail_events[idx], r.szname);
        } else {
            RMLOG(1, "invalid action. (type=%s rsc=%s act=%#x)", r.sztype, r.szname, r.naction);
        }
        result = RM_NG;
    }
    return raise_final(pmon, result);
}

int rm_stopgrp_preact(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    char grp[32] = {};
    if (std::strcmp(r.szreltype, "cls") == 0) {
        RMLOG(4, "target type(%s).", r.szreltype);
        return RM_OK;
    }
    if (std::strcmp(r.szreltype, "rsc") == 0) {
        int ret = rm_rsctogrp(r.szrelname, grp);
        if (ret != RM_OK) {
            RMLOG(1, "rm_rsctogrp() failed. (type=%s rsc=%s ret=%d reltype=%s relrsc=%s)", r.sztype,
                  r.szname, ret, r.szreltype, rs(pmon));
            RMEVENT(rm_ev::group_not_found, r.szrelname);
            return RM_NG;
        }
    } else {
        rm_strcopy(grp, sizeof grp, r.szrelname);
    }
    auto stop = [&r](const char* name) {
        int ret = apiclw_grp_stop(grmhostname, name, 0);
        if (ret != 0)
            RMLOG(1, "apiclw_grp_stop() failed. (type=%s rsc=%s ret=%#x grp=%s)", r.sztype,
                  r.szname, ret, name);
    };
    if (grp[0] != '\0') {
        RMLOG(4, "target is %s.", grp);
        stop(grp);
    } else {
        RMLOG(4, "target some groups.");
        for (int g = 0; r.grplist != nullptr && g < grmgrpnum; ++g)
            if (r.grplist[g].result == 0x8000045) stop(r.grplist[g].name);
    }
    return RM_OK;
}

namespace {

// Never destroyed: a tail still running at the stop is left to the process's exit with the
// owner it ends on.
struct RetiredTails {
    std::mutex mutex;
    std::vector<RmThread*> threads;
};
RetiredTails& retired_tails() {
    static RetiredTails* tails = new RetiredTails;
    return *tails;
}

}  // namespace

void* rm_action_thread(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    int ret = pmon->act.pact[pmon->act.ncuract](pmon);
    RMLOG(8, "end - (ret=%d type=%s name=%s act=%d)", ret, pmon->rsc.sztype, pmon->rsc.szname,
          pmon->act.ncuract);
    // The last touch of the record: the stop sequence may free it from here on.
    pmon->act.running.fetch_sub(1, std::memory_order_release);
    return nullptr;
}

void rm_retire_tail(RM_THREAD_INFO& td) {
    if (td.pref == nullptr) return;
    RetiredTails& tails = retired_tails();
    std::lock_guard lock(tails.mutex);
    tails.threads.push_back(td.pref);
    td.pref = nullptr;
}

void rm_join_ended_tails() {
    std::vector<RmThread*> ended;
    {
        RetiredTails& tails = retired_tails();
        std::lock_guard lock(tails.mutex);
        auto keep = tails.threads.begin();
        for (RmThread* t : tails.threads) {
            if (t->returned()) {
                ended.push_back(t);
            } else {
                *keep++ = t;
            }
        }
        tails.threads.erase(keep, tails.threads.end());
    }
    for (RmThread* t : ended) {
        t->join();
        delete t;
    }
}
