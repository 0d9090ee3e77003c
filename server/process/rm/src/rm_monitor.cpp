// The periodic monitor thread: runs the monitor program once per cycle, retries a failed
// run, judges the exit status, keeps the row's status and message, raises events and
// hands a confirmed failure to the recovery step.
//
// Cancellation is tested only in the interval waits and before each run; a running
// program is ended through the end flag `fend`, which the runner watches.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "apicl.h"
#include "moxipc.h"
#include "moxreg.h"
#include "rm.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

enum class Class { failure, warning, normal, timeout, cancelled, unknown };

Class classify(int result, int status, bool simulate) {
    if (simulate) return Class::failure;
    if (result == RM_OK) {
        if ((status >= 1 && status <= 99) || status == 200) return Class::failure;
        if (status >= 100 && status <= 199) return Class::warning;
        return Class::normal;
    }
    if (result == 6) return Class::timeout;
    if (result == 11) return Class::cancelled;
    return Class::unknown;
}

}  // namespace

bool rm_listed_code(const RM_MONRSC_INFO& r, int status) {
    for (int i = 0; i < r.tocodenum; ++i)
        if (r.tocodeval != nullptr && r.tocodeval[i] == status) return true;
    return false;
}

void rm_set_monstat(RM_MON_INFO* pmon, int status) {
    if (pmon->mon.given_up.load()) return;
    int ret = shmrm_setmonstat(pmon->rsc.sztype, pmon->rsc.szname, status);
    if (ret != 0)
        RMLOG(1, "shmrm_setmonstat() failed. (type=%s rsc=%s ret=%d)", pmon->rsc.sztype,
              pmon->rsc.szname, ret);
}

namespace {

void read_message(RM_MON_INFO* pmon, char* msg) {
    int size = 128;
    int ret = shmrm_getdescript(nullptr, pmon->rsc.sztype, pmon->rsc.szname, msg, &size);
    msg[127] = '\0';
    if (ret != 0)
        RMLOG(1, "shmrm_getdescript() failed. (type=%s rsc=%s ret=%d)", pmon->rsc.sztype,
              pmon->rsc.szname, ret);
}

}  // namespace

// A normal result ends the failure episode: every chain count back to 0.
void rm_reset_counts(RM_MON_INFO* pmon, int* survive) {
    RM_MONRSC_INFO& r = pmon->rsc;
    r.nscript_cur = r.nrestart_cur = r.nfo_cur = r.nfinal_cur = r.npreact_cur = 0;
    pmon->act.ncuract = 0;
    r.bmaxsysdn = 0;
    *survive = 0;
    struct {
        int (*set)(const char*, const char*, int);
        const char* call;
    } setters[] = {
        {shmrm_setmonscriptcnt, "shmrm_setmonscriptcnt"},
        {shmrm_setmonrestartcnt, "shmrm_setmonrestartcnt"},
        {shmrm_setmonfo, "shmrm_setmonfo"},
        {shmrm_setmonfinactcnt, "shmrm_setmonfinactcnt"},
    };
    for (const auto& s : setters) {
        int ret = s.set(r.sztype, r.szname, 0);
        if (ret != 0)
            RMLOG(1, "%s() failed. (type=%s rsc=%s ret=%d)", s.call, r.sztype, r.szname, ret);
    }
}

namespace {

int low16(int word) {
    return word & 0xffff;
}

}  // namespace

int rm_test_cancel(RmThread* ref) {
    return ref->stop_check() ? 0 : 1;
}

// The first-time actions of a change into the error state; `newstat` is the status it
// writes, `recovery_events` whether recovery-off and no-recovery-on-timeout are announced.
void rm_enter_error(RM_MON_INFO* pmon, int tries, int lstat, int status, bool simulate, char* msg,
                    bool skipped, int newstat, bool recovery_events) {
    RM_MONRSC_INFO& r = pmon->rsc;
    rm_elog_signal();
    RMLOG(8, "exec ELOG. (type=%s rsc=%s)", r.sztype, r.szname);
    rm_set_monstat(pmon, newstat);
    if (msg[0] == '\0' && !simulate) {
        int size = 128;
        int ret = shmrm_getdescript(nullptr, r.sztype, r.szname, msg, &size);
        msg[127] = '\0';
        if (ret != 0) RMLOG(1, "shmrm_getdescript() failed. (ret=%d rsc=%s)", ret, r.szname);
    }
    RMLOG(1, "monitor failed. (type=%s rsc=%s try=%d lstat=%#x stat=%d err=%s)", r.sztype, r.szname,
          tries, lstat, status, msg);
    RMEVENT(rm_ev::monitor_error, r.szname, status, msg);
    int ret = reg_set_localtime("monitor", r.szname, rm_settings()->regpol.errfile,
                                rm_settings()->regpol.errlock);
    if (ret != 0) RMLOG(1, "reg_set_localtime failed. (ret=%d)", ret);
    ret = apiclw_timeinfo_delivery(grmhostname, 0);
    if (ret != 0 && ret != 0x1000009 && ret != 0x1000011)
        RMLOG(1, "apiclw_timeinfo_delivery failed. (ret=%d)", ret);
    if (!recovery_events) return;
    if (rm_norecovery() != 0) RMEVENT(rm_ev::error_recovery_disabled, r.szname);
    if (skipped && r.tonotrecoveryflag != 0 && r.tonotreconfirmflag != 0) {
        RMLOG(1, "no recover at the time of timeout. (type=%s name=%s)", r.sztype, r.szname);
        RMEVENT(rm_ev::error_without_reconfirmation, r.szname);
    }
}

RmThread* rm_monthread_enter(RM_MON_INFO* pmon, void (*cleanup)(void*)) {
    RmThread* ref = pmon->mon.td.pref;
    ref->set_end_step(cleanup, pmon);
    ref->entered();
    return ref;
}

void rm_monthread_leave(RmThread* ref) {
    // The end step runs once: at the stop check that saw the request, else here.
    ref->run_end_step();
    ref->leave();
}

int rm_timeout_ratio(RM_MON_INFO* pmon) {
    int ratio = 1, period = 0;
    int ret = shmcm_getratio(&ratio, &period);
    if (ret != 0) {
        RMLOG(1, "shmcm_getratio() failed, used default. (type=%s rsc=%s ret=%d)", pmon->rsc.sztype,
              pmon->rsc.szname, ret);
        return 1;
    }
    if (ratio < 1) {
        RMLOG(1, "invalid timeout ratio, used default. (type=%s name=%s ratio=%d)",
              pmon->rsc.sztype, pmon->rsc.szname, ratio);
        return 1;
    }
    return ratio;
}

bool rm_watch_shutdown(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    int waitstat = 0;
    int ret = shmnm_getwaitstat(&waitstat);
    if (ret != 0) RMLOG(1, "shmnm_getwaitstat() failed(ret:%d)", ret);
    int inst = RM_INST_IDLE;
    if ((ret = shmrm_getmoninst(r.sztype, r.szname, &inst)) != 0)
        RMLOG(1, "shmrm_getmoninst() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype, r.szname);
    if (gbrmend.load() != 0 || waitstat == 2 || pmon->mon.fend.load() != 0 ||
        low16(inst) == RM_INST_STOP) {
        RMLOG(4,
              "cluster shutdown. (type=%s rsc=%s flg=%d waitstat=%d gbrmend=%d stdnflag=%d "
              "inst=%08x)",
              r.sztype, r.szname, pmon->mon.fend.load(), waitstat, gbrmend.load(), 1, inst);
        return true;
    }
    return false;
}

void rm_set_endstat(RM_MON_INFO* pmon, bool events) {
    if (pmon->mon.given_up.load()) return;
    const int inst = pmon->mon.inst.load();
    RM_MONRSC_INFO& r = pmon->rsc;
    if (low16(inst) == 33) {
        if (events) {
            RMEVENT(rm_ev::monitor_suspended, r.szname);
        } else {
            RMLOG(8, "suspend. (type=%s rsc=%s inst=%08x)", r.sztype, r.szname, inst);
        }
        rm_set_monstat(pmon, 10);
    } else if (low16(inst) == 289) {
        RMLOG(8, "suspend all. (type=%s rsc=%s inst=%08x)", r.sztype, r.szname, inst);
        rm_set_monstat(pmon, 10);
    } else {
        if (events) {
            RMEVENT(rm_ev::monitor_stop, r.szname);
        } else {
            RMLOG(8, "stop. (type=%s rsc=%s inst=%08x)", r.sztype, r.szname, inst);
        }
        rm_set_monstat(pmon, 2);
    }
}

void rm_cleanup_recovery(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    RM_THREAD_INFO& rec = pmon->act.td;
    if (rec.pref != nullptr) {
        int ret = rec.pref->wait_left(1000000);
        if (ret != 0) {
            RMLOG(2, "recovering. (ret=%d type=%s rsc=%s curact=%d tid=%#lx ref=%p)", ret, r.sztype,
                  r.szname, pmon->act.ncuract, static_cast<unsigned long>(rec.tid),
                  static_cast<void*>(rec.pref));
        } else {
            rm_retire_tail(rec);
            rm_release_target(pmon, false);
        }
    } else {
        rm_release_target(pmon, false);
    }
}

void rm_monitor_cleanup(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    rm_killproc(&pmon->prc);
    rm_cleanup_recovery(pmon);
    rm_set_endstat(pmon, true);
}

namespace {
// The notice thread sets the ratio while the monitor runs (rm_monctl.cpp).
unsigned interval_ratio(RM_MONRSC_INFO& r) {
    return std::atomic_ref<unsigned>(r.nintv_r).load();
}
}  // namespace

void* rm_monitor(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RM_MONRSC_INFO& r = pmon->rsc;
    RmThread* ref = rm_monthread_enter(pmon, rm_monitor_cleanup);
    RMLOG(8,
          "start - (type=%s name=%s fstwait=%d intv=%u*%u tmot=%u retry=%u script=%u restart=%u "
          "fo=%u final=%u)",
          r.sztype, r.szname, r.nfstwait, r.nintv, interval_ratio(r), r.ntmot, r.nretry,
          r.nscript_max, r.nrestart_max, r.nfo_max, r.nfinal_max);
    const int fstwait = r.nfstwait > 0 ? r.nfstwait : 0;
    pmon->mon.fend.store(0);
    int result = RM_OK;
    char key[128];
    std::snprintf(key, sizeof key, "/root/%s/path", r.sztype);
    char rel[1024] = {};
    int ret = rm_get_text(key, rel, sizeof rel);
    std::string path;
    if (ret != 0) {
        result = RM_NG;
        rm_set_monstat(pmon, 257);
        RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s type=%s name=%s)", ret, key, r.sztype,
              r.szname);
        RMEVENT(rm_ev::monitor_error, r.szname, 10, "Failed to getting policy.");
    } else {
        path = std::string(rm_settings()->allpol.instpath) + rel;
    }
    const std::string::size_type slash = path.rfind('/');
    const std::string arg0 = slash == std::string::npos ? path : path.substr(slash + 1);
    char* argv[] = {const_cast<char*>(arg0.c_str()), const_cast<char*>("--monitor"),
                    const_cast<char*>("-n"), r.szname, nullptr};
    if (result == RM_OK && fstwait > 0 && rm_wait_monitor(pmon, fstwait) == RM_CANCELLED) {
        result = RM_CANCELLED;
        RMLOG(8, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
    }
    if (result == RM_OK) {
        rm_set_monstat(pmon, 1);
        int inst = low16(pmon->mon.inst.load());
        if (inst == 17) {
            RMEVENT(rm_ev::monitor_resumed, r.szname);
        } else if (inst != 273) {
            RMEVENT(rm_ev::monitor_start, r.szname);
        }
    }
    int exitstatus = 0;
    int collected = 0;
    int survive = 0;
    char target[32] = {};
    bool shutdown_seen = false;
    for (bool first = true; result == RM_OK; first = false) {
        // A ratio of 0 still leaves a second between cycles, never a fork loop.
        unsigned wait = first ? 0 : r.nintv * interval_ratio(r);
        if (!first && wait == 0) wait = 1;
        if (rm_wait_monitor(pmon, static_cast<int>(wait)) == RM_CANCELLED) {
            result = RM_CANCELLED;
            RMLOG(8, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
            break;
        }
        int lstat = 1;
        if (shmrm_getmonstat(r.sztype, r.szname, &lstat) != 0) {
            RMLOG(1, "shmrm_getmonstat() failed. (type=%s rsc=%s monstat=%#x)", r.sztype, r.szname,
                  lstat);
            lstat = 1;
        }
        const int timeout = static_cast<int>(r.ntmot) * rm_timeout_ratio(pmon);
        const bool simulate = pmon->rsc.simulateflag == 1;
        char msg[128] = {};
        bool skipped = false;
        int run = RM_OK;
        unsigned tries = 0;
        for (unsigned i = 0; i <= r.nretry; ++i) {
            skipped = false;
            if (rm_test_cancel(ref) == 0) {
                result = RM_CANCELLED;
                RMLOG(8, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
                break;
            }
            msg[0] = '\0';
            int infoexec = 0, dumpexec = 0;
            if (collected < r.errinfonum) {
                if (r.errinfo != 0) {
                    bool now = (r.errinfotiming == 0 && i == 0) ||
                               (r.errinfotiming == 1 && i == r.nretry) || r.errinfotiming == 2;
                    if (now) {
                        infoexec = 1;
                        dumpexec = r.dumpflag != 0 ? 1 : 0;
                    }
                } else if (r.dumpflag != 0) {
                    dumpexec = 1;
                }
            }
            run = rm_execmd(path.c_str(), argv, timeout, &exitstatus, pmon, infoexec, dumpexec,
                            &collected);
            if (ref->abandoned()) break;
            if (simulate) {
                exitstatus = 201;
                rm_strcopy(msg, sizeof msg, "Monitor failed for failure verification.");
            }
            const unsigned long tick = pmon->prc.nactualtick;
            Class c = classify(run, exitstatus, simulate);
            if (c == Class::warning || c == Class::normal) {
                if (pmon->mon.fend.load() != 0) break;
                if (c == Class::warning) {
                    RMLOG(8, "monitor %s warned. (type=%s retry=%u/%u result=%d actual-tick=%lu)",
                          r.szname, r.sztype, i, r.nretry, run, tick);
                    rm_set_monstat(pmon, 3);
                    if (lstat == 3) break;
                    read_message(pmon, msg);
                    RMLOG(2,
                          "changed warning. (type=%s rsc=%s retry=%u/%u lstat=%#x lstat=%#x "
                          "err=%s)",
                          r.sztype, r.szname, i, r.nretry, lstat, exitstatus, msg);
                    RMEVENT(rm_ev::monitor_warning, r.szname, exitstatus, msg);
                    break;
                }
                RMLOG(8, "monitor %s successed. (type=%s retry=%u/%u result=%d actual-tick=%lu)",
                      r.szname, r.sztype, i, r.nretry, run, tick);
                rm_reset_counts(pmon, &survive);
                rm_set_monstat(pmon, 1);
                if (lstat == 1) break;
                RMLOG(4, "changed normally. (type=%s rsc=%s retry=%u/%u lstat=%#x)", r.sztype,
                      r.szname, i, r.nretry, lstat);
                RMEVENT(rm_normal_event(lstat), r.szname);
                break;
            }
            if (c == Class::failure) {
                RMLOG(8, "monitor %s failed. (type=%s retry=%u/%u result=%d actual-tick=%lu)",
                      r.szname, r.sztype, i, r.nretry, run, tick);
                if (r.tonotreconfirmflag != 0 &&
                    (exitstatus == 200 || rm_listed_code(r, exitstatus))) {
                    i = r.nretry + 1;
                    skipped = true;
                    RMLOG(1, "monitor %s no reconfirmation.", r.szname);
                }
            } else if (c == Class::timeout) {
                exitstatus = 99;
                rm_strcopy(msg, sizeof msg, "monitor was timeout");
                RMLOG(1,
                      "monitor %s timeout. (type=%s ret=%d retry=%u/%u result=%d "
                      "actual-tick=%lu)",
                      r.szname, r.sztype, run, i, r.nretry, run, tick);
                if (r.tonotreconfirmflag != 0) {
                    i = r.nretry + 1;
                    skipped = true;
                    RMLOG(1, "monitor %s no reconfirmation.", r.szname);
                }
            } else if (c == Class::cancelled) {
                RMLOG(8,
                      "monitor %s canceled. (type=%s ret=%d retry=%u/%u result=%d "
                      "actual-tick=%lu)",
                      r.szname, r.sztype, run, i, r.nretry, run, tick);
            } else {
                exitstatus = 99;
                rm_strcopy(msg, sizeof msg, "monitor was unknown");
                RMLOG(1,
                      "monitor %s unknown. (type=%s ret=%d retry=%u/%u result=%d "
                      "actual-tick=%lu)",
                      r.szname, r.sztype, run, i, r.nretry, run, tick);
            }
            tries = i;
            if (pmon->mon.fend.load() != 0) break;
            bool more =
                r.nretry != 0 && (rm_policy()->breconf_intv != 0 ? i <= r.nretry : i < r.nretry);
            if (more) {
                RMLOG(8, "retry monitor. (type=%s name=%s retry=%u/%u)", r.sztype, r.szname, i + 1,
                      r.nretry);
                if (rm_wait_monitor(pmon, static_cast<int>(r.nintv * interval_ratio(r))) ==
                    RM_CANCELLED) {
                    result = RM_CANCELLED;
                    RMLOG(8, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
                    break;
                }
            }
        }
        if (result != RM_OK || ref->abandoned()) break;
        if (!shutdown_seen && rm_watch_shutdown(pmon)) shutdown_seen = true;
        if (shutdown_seen) continue;
        const bool failed = simulate || (exitstatus >= 1 && exitstatus <= 99) || exitstatus == 200;
        if (failed && run != 11) {
            if (lstat != 257)
                rm_enter_error(pmon, tries, lstat, exitstatus, simulate, msg, skipped, 257, true);
            if (rm_norecovery() != 0) {
                RMLOG(8, "no recovery mode.");
                continue;
            }
            if (skipped && r.tonotrecoveryflag != 0 && r.tonotreconfirmflag != 0) {
                RMLOG(8, "no recover at the time of timeout. (type=%s name=%s)", r.sztype,
                      r.szname);
                continue;
            }
            if (rm_recovery_step(pmon, lstat, &survive, target, ref) == RM_CANCELLED) {
                result = RM_CANCELLED;
                break;
            }
            continue;
        }
        // Delay warning; a limit of 0 (no time-out or no rate) switches it off.
        const unsigned long limit = static_cast<unsigned long>(timeout) *
                                    static_cast<unsigned long>(r.ndlrate) *
                                    static_cast<unsigned long>(gtckconf) / 100;
        if (limit > 0 && pmon->prc.nactualtick >= limit) {
            RMLOG(2,
                  "monitor delayed. (type=%s rsc=%s dlrate=%d timeout=%d*%ld dltick=%lu "
                  "acttick=%lu)",
                  r.sztype, r.szname, r.ndlrate, timeout, gtckconf, limit, pmon->prc.nactualtick);
            RMEVENT(rm_ev::monitor_delayed, r.szname, timeout, static_cast<int>(gtckconf),
                    static_cast<int>(pmon->prc.nactualtick), r.ndlrate);
        }
    }
    // Given up by the daemon's stop, which has moved on: nothing more is written.
    if (ref->abandoned()) return reinterpret_cast<void*>(static_cast<intptr_t>(RM_CANCELLED));
    const int inst = pmon->mon.inst.load();
    rm_set_endstat(pmon, false);
    RMLOG(8, "end - (ret=%d inst=%08x)", result, inst);
    rm_monthread_leave(ref);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
