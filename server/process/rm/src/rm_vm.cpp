// The virtual-machine monitor thread: keeps the watcher program running and reconciles
// its answer (the virtual machine runs here, or not) with the state of the monitor's
// virtual-machine resource, asking this server's control daemon to start the resource or
// to move its group here, or waiting for the machine to show up on another server.
//
// The watcher is never ended on a failure: it keeps answering and only the clean-up ends it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "apicl.h"
#include "moxipc.h"
#include "rm.h"
#include "rm_resident.h"
#include "shmrm.h"

namespace {

using rmres::State;
using rmres::Step;

bool active(int stat) {
    return stat == 1 || stat == 65537 || stat == 65538;
}

// How one try ended.
enum class Try { leave, next, reconfirm, interrupted, to_failure };

struct VmThread {
    RM_MON_INFO* pmon;
    RM_MONRSC_INFO& r;
    RmThread* ref;
    State s;
    char grp[256] = {};
    int survive = 0;
    bool pending = false;
    unsigned index = 0;
    int prev = 10;

    explicit VmThread(RM_MON_INFO* m) : pmon(m), r(m->rsc), ref(m->mon.td.pref) {}

    unsigned ratio() const { return std::atomic_ref<unsigned>(r.nintv_r).load(); }

    bool wait(int seconds) { return rm_wait_monitor(pmon, seconds) != RM_CANCELLED; }

    int reconfirm_wait() const {
        return static_cast<int>(r.nintv * ratio()) + rm_policy()->intmargin;
    }

    Try normal() {
        RMLOG(8, "monitor %s successed. (type=%s retry=%u/%u result=%d actual-tick=%lu)", r.szname,
              r.sztype, index, r.nretry, s.last, pmon->prc.nactualtick);
        survive = 0;
        r.bmaxsysdn = 0;
        rm_set_monstat(pmon, 1);
        if (s.lstat != 1) {
            RMLOG(4, "changed normally. (type=%s rsc=%s retry=%u/%u lstat=%#x)", r.sztype, r.szname,
                  index, r.nretry, s.lstat);
            RMEVENT(rm_normal_event(s.lstat), r.szname);
        }
        pending = false;
        return Try::leave;
    }

    bool rsc_stat(int* stat) {
        int ret = shmrm_getrscstat(grp, "vm", r.relrscname, stat);
        if (ret != 0) RMLOG(2, "shmrm_getrscstat() failed. (ret=%d)", ret);
        return ret == 0;
    }

    bool rsc_server(int* pri) {
        int ret = shmrm_getrscsv(grp, "vm", r.relrscname, pri);
        if (ret != 0) RMLOG(2, "shmrm_getrscsv() failed. (ret=%d)", ret);
        return ret == 0;
    }

    // The watcher says the machine runs here.
    Try runs_here() {
        pending = false;
        int stat = 0;
        if (!rsc_stat(&stat)) return Try::next;
        if (active(stat)) {
            RMLOG(8, "rsc(%s) status=%#x.", r.relrscname, stat);
            return normal();
        }
        RMLOG(2, "rsc(%s) status=%#x.", r.relrscname, stat);
        if (!wait(reconfirm_wait())) return Try::interrupted;
        int again = 0;
        if (int ret = shmrm_getmonret(r.sztype, r.szname, &again); ret != 0) {
            s.last = 99;
            rm_strcopy(s.msg, sizeof s.msg, "monitor was unknown");
            RMLOG(1, "shmrm_getmonret() failed. (type=%s name=%s ret=%d)", r.sztype, r.szname, ret);
            return Try::next;
        }
        RMLOG(2, "vmw(%s) status=%d.", r.szname, again);
        if (again == 11) return normal();
        if (again != 10) return Try::next;
        char cur[256] = {};
        if (int ret = shmrm_getgrpsv(grp, cur); ret != 0) {
            RMLOG(2, "shmrm_getgrpsv() failed. (ret=%d)", ret);
            return Try::next;
        }
        cur[255] = '\0';
        RMLOG(4, "grp(%s) act_srv=%s.", grp, cur);
        const bool here = std::strcmp(cur, grmhostname) == 0;
        if (here) {
            if (!rsc_stat(&stat)) return Try::next;
            if (active(stat)) {
                RMLOG(8, "rsc(%s) status=%#x.", r.relrscname, stat);
                return normal();
            }
        }
        RMLOG(2, "rsc(%s) af_status=%#x.", r.relrscname, stat);
        if (here || cur[0] == '\0' || std::strcmp(cur, "???") == 0 ||
            std::strcmp(cur, "...") == 0) {
            RMEVENT(rm_ev::vm_resource_started, r.relrscname);
            int ret = apiclw_rsc_start(grmhostname, r.relrscname, "vm", grp, 9);
            if (ret == 0) {
                RMLOG(4, "apiclw_rsc_start() succeeded. (grp=%s)", grp);
            } else {
                RMLOG(2, "apiclw_rsc_start() failed. (grp=%s nret=%#x)", grp, ret);
            }
        } else {
            RMEVENT(rm_ev::vm_group_moved, r.relrscname, grmhostname);
            int ret = apiclw_grp_migrate(grmhostname, r.szname, grp, 10);
            if (ret == 0) {
                RMLOG(4, "apiclw_grp_migrate() succeeded. (grp=%s)", grp);
            } else {
                RMLOG(2, "apiclw_grp_migrate() failed. (grp=%s ret=%#x)", grp, ret);
            }
        }
        return normal();
    }

    // One attempt of the migration watch: 1 a match, 0 none, -1 the request failed.
    int watch_once() {
        int size = 0;
        int ret = apiclw_monret_srv_get(grmhostname, r.szname, nullptr, &size);
        if (ret != 0 && ret != 0x1000006) {
            RMLOG(1, "apiclw_monret_srv_get() failed. (type=%s rsc=%s ret=%#x)", r.sztype, r.szname,
                  ret);
            return -1;
        }
        if (size <= 0) {
            RMLOG(1, "apiclw_monret_srv_get() error size. (type=%s rsc=%s)", r.sztype, r.szname);
            return -1;
        }
        std::vector<MOX_RESULT> records(static_cast<std::size_t>(size) / sizeof(MOX_RESULT));
        size = static_cast<int>(records.size() * sizeof(MOX_RESULT));
        ret = apiclw_monret_srv_get(grmhostname, r.szname, records.data(), &size);
        if (ret != 0 || records.empty()) {
            RMLOG(1, "apiclw_monret_srv_get() failed. (type=%s rsc=%s ret=%#x)", r.sztype, r.szname,
                  ret);
            return -1;
        }
        const std::size_t n =
            std::min(records.size(), static_cast<std::size_t>(size) / sizeof(MOX_RESULT));
        for (std::size_t i = 0; i < n; ++i) {
            MOX_RESULT& rec = records[i];
            rec.name[sizeof rec.name - 1] = '\0';
            RMLOG(8, "srv(%s) result=%d stat=%d. (type=%s rsc=%s)", rec.name, rec.result,
                  rec.status, r.sztype, r.szname);
            if (rec.status == 1 && rec.result == 10) {
                RMLOG(4, "VM act on srv=%s (mon:%s).", rec.name, r.szname);
                survive = 0;
                r.bmaxsysdn = 0;
                rm_set_monstat(pmon, 1);
                return 1;
            }
        }
        return 0;
    }

    // The watcher says the machine does not run here.
    Try not_here() {
        RMLOG(8, "result_cur=%d result_last=%d", s.last, prev);
        int pri = 0;
        if (!rsc_server(&pri)) {
            pending = true;
            return Try::next;
        }
        if (pri != grmhostpri) return normal();
        int stat = 0;
        if (!rsc_stat(&stat)) {
            pending = true;
            return Try::next;
        }
        if (stat == 257) {
            RMLOG(4, "rsc(%s) stat=%#x", r.relrscname, stat);
            survive = 0;
            r.bmaxsysdn = 0;
            rm_set_monstat(pmon, 1);
            pending = false;
            return Try::leave;
        }
        if (stat != 1) {
            RMLOG(4, "rsc(%s) stat=%#x, recoverying.", r.relrscname, stat);
            pending = false;
            return Try::leave;
        }
        RMLOG(4, "%s act own=%d.(n=%d l=%d)", r.relrscname, pri, s.last, prev);
        bool failed = false, matched = false;
        int attempts = 0;
        for (; attempts < r.migtimeout && !matched; ++attempts) {
            int got = watch_once();
            failed = got < 0;
            matched = got > 0;
            if (matched) break;
            if (!wait(1)) return Try::interrupted;
        }
        if (failed) {
            pending = true;
            return Try::next;
        }
        if (!rsc_server(&pri)) {
            pending = true;
            return Try::next;
        }
        if (!matched && pri == grmhostpri) {
            pending = true;
            RMLOG(4, "no server that VM act (mon:%s to:%d).", r.szname, attempts);
            RMLOG(1, "monitor %s failed. (type=%s retry=%u/%u result=%d actual-tick=%lu)", r.szname,
                  r.sztype, index, r.nretry, s.last, pmon->prc.nactualtick);
            return Try::reconfirm;
        }
        return normal();
    }

    // The tries of one cycle; false when the thread was interrupted.
    bool tries(bool* straight_to_failure) {
        pending = false;
        for (index = 0; index <= r.nretry; ++index) {
            if (rm_test_cancel(ref) == 0) return false;
            if (!rmres::read_result(pmon, s)) {
                pending = true;
                continue;
            }
            if (r.healthchkflag == 1 && s.may_recover && rmres::liveness_failed(pmon, s)) {
                pending = true;
                *straight_to_failure = true;
                return true;
            }
            const int v = s.last;
            Try t;
            if (v == 1) {
                pending = false;
                if (s.may_start) RMLOG(1, "vmw(%s) initialize error.", r.szname);
                return true;
            }
            if (v < 10 || v > 13) {
                pending = false;
                if (v != 0) RMLOG(8, "vmw(%s) not set result.(res=%d)", r.szname, v);
                return true;
            }
            if (v == 10) {
                t = runs_here();
            } else if (v == 11) {
                t = not_here();
            } else {
                pending = true;
                RMLOG(8, "monitor %s failed. (type=%s retry=%u/%u result=%d actual-tick=%lu)",
                      r.szname, r.sztype, index, r.nretry, v, pmon->prc.nactualtick);
                t = Try::reconfirm;
            }
            if (t == Try::interrupted) return false;
            if (t == Try::leave) return true;
            if (t == Try::next) continue;
            if (pmon->mon.fend.load() != 0) return true;
            const bool more = r.nretry != 0 && (rm_policy()->breconf_intv != 0 || index < r.nretry);
            if (more) {
                RMLOG(8, "retry monitor. (type=%s name=%s retry=%u/%u)", r.sztype, r.szname,
                      index + 1, r.nretry);
                if (!wait(reconfirm_wait())) return false;
            }
        }
        return true;
    }
};

}  // namespace

void rm_monitor_vm_cleanup(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RM_MONRSC_INFO& r = pmon->rsc;
    RMLOG(4, "start - (type=%s rsc=%s inst=%08x)", r.sztype, r.szname, pmon->mon.inst.load());
    rm_cleanup_recovery(pmon);
    if (pmon->prc.npid > 0) {
        pmon->prc.nsig = SIGUSR1;
        rm_killproc_nochild(&pmon->prc, pmon, 10);
    }
    pmon->prc.npid = 0;
    rmres::set_monpid0(pmon);
    rm_requested_action(pmon, 0x1000001);  // traced only; the watcher never outlives us
    rm_set_endstat(pmon, true);
    RMLOG(4, "end - ()");
}

void* rm_monitor_vm(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    VmThread t(pmon);
    RM_MONRSC_INFO& r = t.r;
    RmThread* ref = t.ref;
    rm_monthread_enter(pmon, rm_monitor_vm_cleanup);
    rm_trace_resident_start(pmon);
    const int start_inst = pmon->mon.inst.load() & 0xffff;
    pmon->prc = RM_PROC_INFO{};
    pmon->prc.nsig = SIGUSR1;
    int result = RM_OK;
    State& s = t.s;
    rmres::Program prog;
    bool ended = false;
    if (!t.wait(r.nfstwait > 0 ? r.nfstwait : 0)) {
        result = RM_CANCELLED;
        RMLOG(4, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
        ended = true;
    } else {
        rmres::read_status(pmon, s);
        if (s.lstat == 65537) rm_set_monstat(pmon, 1);
        std::string rel;
        if (rmres::read_path(pmon, 257, &rel) != 0) {
            result = RM_NG;
            s.init_ok = false;
            rm_set_monstat(pmon, 257);
            RMEVENT(rm_ev::monitor_error, r.szname, 10, "Failed to get policy.");
        } else {
            const std::string file = std::string(rm_settings()->allpol.instpath) + rel;
            rmres::first_start(pmon, start_inst, file);
            if (access(file.c_str(), X_OK) != 0) {
                result = 4;
                s.init_ok = false;
                RMLOG(1, "access() failed. (path=%s err=%d)", file.c_str(), errno);
                rm_set_monstat(pmon, 257);
                RMEVENT(rm_ev::monitor_error, r.szname, 4, "Not exist monitor command.");
            } else {
                prog.set(pmon, file);
            }
        }
        if (rm_rsctogrp(r.relrscname, t.grp) != RM_OK) {
            RMLOG(2, "rm_rsctogrp() failed. (rsc=%s)", r.relrscname);
            t.grp[0] = '\0';
        }
    }
    char target[32] = {};
    bool shutdown = false;
    pmon->prc.npid = 0;
    for (bool first = true; !ended; first = false) {
        if (!first && (s.last == 10 || s.last == 11)) t.prev = s.last;
        const unsigned ratio = t.ratio();
        if (!t.wait(first ? 0 : static_cast<int>(ratio > 0 ? ratio : 1))) {
            result = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
            break;
        }
        s.msg[0] = '\0';
        rmres::read_status(pmon, s);
        bool to_failure = !s.init_ok;
        if (!to_failure) {
            Step step = rmres::check_and_start(pmon, prog, s, true);
            if (step == Step::next_cycle) continue;
            to_failure = step != Step::go_on;
        }
        if (!to_failure) {
            bool straight = false;
            if (!t.tries(&straight)) {
                result = RM_CANCELLED;
                RMLOG(4, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
                break;
            }
            if (!straight) {
                if (!shutdown && rm_watch_shutdown(pmon)) shutdown = true;
                if (shutdown) continue;
            }
            to_failure = t.pending || s.last == 1;
            if (!to_failure) {
                RMLOG(8, "execact=%d ret=%d, goto next.", pmon->act.ncuract, s.last);
                continue;
            }
        }
        if (s.lstat != 257)
            rm_enter_error(pmon, static_cast<int>(t.index), s.lstat, s.last, false, s.msg, false,
                           257, true);
        if (s.last == 1) s.may_start = s.may_recover = false;
        if (!s.may_recover) continue;
        if (rm_norecovery() != 0) {
            RMLOG(8, "no recovery mode.");
        } else if (rm_recovery_step(pmon, s.lstat, &t.survive, target, ref) == RM_CANCELLED) {
            result = RM_CANCELLED;
            break;
        }
    }
    rm_set_endstat(pmon, false);
    RMLOG(4, "end - (ret=%d)", result);
    rm_monthread_leave(ref);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
