// Monitor control: starting and stopping one monitor's thread, ending resident monitor
// processes when the daemon starts during a cluster stop, and the instruction thread
// that carries out and answers the control daemon's instruction words.
//
// Instruction word: low 16 bits the code (0x8000 = nothing pending), bits 16-23 the
// interval ratio, the upper byte kept. The answer is the old word with 0x8000 in the low
// 16 bits; a get-ratio answer carries the current ratio in bits 16-23.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "moxipc.h"
#include "moxxml.h"
#include "rm.h"
#include "shmrm.h"

namespace {

void set_status(RM_MON_INFO* pmon, int status) {
    int ret = shmrm_setmonstat(pmon->rsc.sztype, pmon->rsc.szname, status);
    if (ret != 0)
        RMLOG(1, "shmrm_setmonstat() failed. (type=%s rsc=%s ret=%d)", pmon->rsc.sztype,
              pmon->rsc.szname, ret);
}

bool resume_code(int action) {
    return action == 0x1000005 || action == 0x2000005;
}

}  // namespace

int rm_requested_action(RM_MON_INFO* pmon, int fallback) {
    int action = fallback;
    char type[32] = {};
    int ret = shmcm_getaction(&action, type, nullptr);
    if (ret != 0) {
        RMLOG(1, "shmcm_getaction() failed. (ret=%d)", ret);
        return fallback;
    }
    if (std::strcmp(type, "all") != 0)
        RMLOG(8, "unknown type. (req=%#x type=%s rsc=%s)", action, pmon->rsc.sztype,
              pmon->rsc.szname);
    return action;
}

namespace {

// Ends a resident process left by the daemon's previous life; 10 when the program path
// cannot be read.
int end_leftover(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    pid_t pid = 0;
    int ret = shmrm_getmonpid(r.sztype, r.szname, &pid);
    if (ret != 0) {
        RMLOG(1, "shmrm_getmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
        return RM_OK;
    }
    pmon->prc.npid = pid;
    if (pid <= 0) return RM_OK;
    RMLOG(4, "running!!! (%d)", pid);
    char key[128];
    std::snprintf(key, sizeof key, "/root/%s/path", r.sztype);
    char rel[1024] = {};
    if ((ret = rm_get_text(key, rel, sizeof rel)) != 0) {
        set_status(pmon, 2);
        RMLOG(1, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret, key,
              static_cast<int>(sizeof rel));
        RMEVENT(rm_ev::monitor_error, r.szname, 10, "Failed to get policy.");
        return RM_NG;
    }
    std::string path = rm_settings()->allpol.instpath;
    if (r.nwaystop == 1) {
        const char* slash = std::strrchr(rel, '/');
        path += std::string(r.szcpbin) + "/" + (slash != nullptr ? slash + 1 : rel);
    } else {
        path += rel;
    }
    pmon->prc.nsig = 10;
    rm_killproc_ex(pid, 10, path.c_str());
    pmon->prc.npid = 0;
    if ((ret = shmrm_setmonpid(r.sztype, r.szname, 0)) != 0)
        RMLOG(1, "shmrm_setmonpid() failed. (%s/%s/%d)", r.sztype, r.szname, ret);
    return RM_OK;
}

}  // namespace

int rm_mon_start(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    RM_THREAD_INFO& td = pmon->mon.td;
    RMLOG(8, "start - (mon=%p type=%s rsc=%s tid=%#lx)", static_cast<void*>(pmon), r.sztype,
          r.szname, static_cast<unsigned long>(td.tid));
    pmon->mon.fend.store(0);
    int result = RM_OK;
    if (pmon->mon.pmonfunc == nullptr) {
        RMLOG(8, "no monitor in server %s. (type=%s rsc=%s)", grmhostname, r.sztype, r.szname);
    } else if (td.pref != nullptr) {
        RMLOG(2, "now monitoring. (type=%s rsc=%s)", r.sztype, r.szname);
        result = 2;
    } else {
        int action = rm_requested_action(pmon, 0x1000000);
        if (!(r.nwaystop == 1 && resume_code(action))) set_status(pmon, 65537);
        int ret = 0;
        if (r.performflag == 1 && (ret = shmrm_setmonret(r.sztype, r.szname, 100)) != 0) {
            RMLOG(2, "shmrm_setmonret() failed. (type=%s name=%s ret=%d)", r.sztype, r.szname, ret);
            result = RM_NG;
        } else if (!rm_thread_add(td)) {
            result = RM_NG;
            set_status(pmon, 257);
            RMLOG(1, "cs_thread_add() failed. (ret=%d type=%s rsc=%s)", 6, r.sztype, r.szname);
            RMEVENT(rm_ev::monitor_start_failed, r.szname);
        } else if ((ret = td.pref->start(pmon->mon.pmonfunc, pmon)) != RM_OK) {
            result = RM_NG;
            set_status(pmon, 257);
            RMLOG(1, "rm_createthread() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype, r.szname);
            RMEVENT(rm_ev::monitor_start_failed, r.szname);
            delete td.pref;
            td.pref = nullptr;
        } else {
            td.pref->wait_entered();
            td.tid = td.pref->tid();
        }
    }
    RMLOG(result != RM_OK ? 1 : 8, "end - (ret=%d tid=%#lx type=%s rsc=%s)", result,
          static_cast<unsigned long>(td.tid), r.sztype, r.szname);
    return result;
}

std::chrono::seconds rm_mon_stop_limit(RM_MON_INFO* pmon) {
    // The longest ladder a monitor runs after its check (a resident program's signal and
    // SIGKILL, ten seconds each) and the end step, with room for a loaded machine.
    constexpr std::chrono::seconds margin(30);
    return std::chrono::seconds(static_cast<long long>(pmon->rsc.ntmot) * rm_timeout_ratio(pmon)) +
           margin;
}

int rm_mon_stop(RM_MON_INFO* pmon, int timeout) {
    RM_MONRSC_INFO& r = pmon->rsc;
    RM_THREAD_INFO& td = pmon->mon.td;
    RMLOG(8, "start - (mon=%p type=%s rsc=%s tid=%#lx timeout=%d)", static_cast<void*>(pmon),
          r.sztype, r.szname, static_cast<unsigned long>(td.tid), timeout);
    int result = RM_OK;
    if (pmon->mon.pmonfunc == nullptr) {
        RMLOG(8, "no monitor in server %s. (type=%s rsc=%s)", grmhostname, r.sztype, r.szname);
    } else if (gbrmreactmid.load() != 0 && r.nwaystart == 1 && td.pref == nullptr) {
        end_leftover(pmon);
    } else if (td.pref != nullptr) {
        int action = rm_requested_action(pmon, 0x1000001);
        if (!(gbrmend.load() != 0 && r.nwaystop == 1 && rm_suspend_code(action)))
            set_status(pmon, 65538);
        td.pref->request_stop();
        // Without a time-out of its own (the daemon's stop) the wait is bounded all the same:
        // a monitor held past its own limits must not hold the stop of every other.
        const long long limit_us = timeout > 0
                                       ? static_cast<long long>(timeout) * 1000000
                                       : std::chrono::microseconds(rm_mon_stop_limit(pmon)).count();
        int ret = td.pref->wait_left(limit_us);
        // Given up, the thread keeps its owner object and record to the process's exit.
        if (ret != 0 && timeout <= 0) {
            pmon->mon.given_up.store(true);
            if (!td.pref->abandon()) {
                pmon->mon.given_up.store(false);  // it left just now: joined after all
                ret = 0;
            }
        }
        if (ret != 0) {
            result = RM_NG;
            set_status(pmon, 258);
            RMLOG(1, "cs_thread_cancelsync() failed. (ret=%d type=%s rsc=%s tid=%#lx ref=%p)", ret,
                  r.sztype, r.szname, static_cast<unsigned long>(td.tid),
                  static_cast<void*>(td.pref));
            RMEVENT(rm_ev::monitor_stop_failed, r.szname);
        } else {
            // Its last act was to leave: the join is at once.
            rm_thread_drop(td);
            td.tid = 0;
        }
    } else {
        RMLOG(2, "monitor none. (type=%s rsc=%s)", r.sztype, r.szname);
        result = 1;
    }
    RMLOG(result != RM_OK && result != 1 ? 1 : 8, "end - (ret=%d type=%s rsc=%s)", result, r.sztype,
          r.szname);
    return result;
}

int rm_asyncmon_stop(int action) {
    RMLOG(8, "start - (action=%#x)", action);
    int result = RM_OK;
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        if (rm_suspend_code(action) && m->rsc.nwaystart == 1 && m->rsc.nwaystop == 1) continue;
        set_status(m, 2);
        if (m->rsc.nwaystart == 1 && end_leftover(m) != RM_OK) result = RM_NG;
    }
    RMLOG(8, "end - (ret=%d)", result);
    return result;
}

// ---- instruction thread ----

namespace {

void answer(RM_MON_INFO* pmon, int word) {
    int ret = shmrm_setmoninst(
        pmon->rsc.sztype, pmon->rsc.szname,
        static_cast<int>((static_cast<unsigned>(word) & 0xffff0000u) | RM_INST_IDLE));
    if (ret != 0)
        RMLOG(1, "shmrm_setmoninst() failed. (ret=%d type=%s rsc=%s)", ret, pmon->rsc.sztype,
              pmon->rsc.szname);
}

bool store_code(RM_MON_INFO* pmon, int word) {
    int ret = shmrm_setmoninstdata(pmon->rsc.sztype, pmon->rsc.szname, word & 0xff);
    if (ret != 0) {
        RMLOG(1, "shmrm_setmoninst() failed. (ret=%d type=%s rsc=%s)", ret, pmon->rsc.sztype,
              pmon->rsc.szname);
        return false;
    }
    return true;
}

struct Pass {
    bool suspended_all = false;
    bool resumed_all = false;
    bool ratio_all_seen = false;
    bool simu_on_all = false;
    bool simu_off_all = false;
    bool failed = false;  // the last segment operation of the pass failed
};

void handle(RM_MON_INFO* pmon, int word, Pass& pass) {
    RM_MONRSC_INFO& r = pmon->rsc;
    const int code = word & 0xffff;
    const int low = word & 0xff;
    pass.failed = false;
    if (code != RM_INST_IDLE && r.actmonflag == 0) {
        RMEVENT(rm_ev::monitor_cannot_start, r.szname);
        RMLOG(2, "not start monitor(%s).", r.szname);
        answer(pmon, word);
        return;
    }
    if (code == 32 || code == 33 || code == 289) {
        const bool stop = code == 32;
        RMLOG(4, "*** %s monitor (type=%s rsc=%s inst=%08x) ***", stop ? "stop" : "suspend",
              r.sztype, r.szname, word);
        if (!stop && r.nexctrl == 0) {
            RMLOG(2, "*** permisson deny (type=%s rsc=%s) ***", r.sztype, r.szname);
            answer(pmon, word);
            return;
        }
        pmon->mon.fend.store(-1);
        int ret = rm_mon_stop(pmon, 30);
        if (ret == RM_OK) {
            answer(pmon, word);
            store_code(pmon, word);
            RMLOG(4, "*** %s monitor completed (ret=%d type=%s rsc=%s) ***",
                  stop ? "stop" : "suspend", ret, r.sztype, r.szname);
            if ((word & 0x100) != 0) pass.suspended_all = true;
        } else if (ret == 1) {
            if (stop) set_status(pmon, 2);
            RMLOG(2, "*** already stopped (ret=%d type=%s rsc=%s) ***", ret, r.sztype, r.szname);
            answer(pmon, word);
        } else {
            RMLOG(1, "*** rm_mon_stop() failed (ret=%d type=%s rsc=%s) ***", ret, r.sztype,
                  r.szname);
            answer(pmon, word);
        }
        return;
    }
    if (code == 16 || code == 17 || code == 273) {
        const bool start = code == 16;
        RMLOG(4, "*** %s monitor (type=%s rsc=%s inst=%08x) ***", start ? "start" : "resume",
              r.sztype, r.szname, word);
        if (!start && r.nexctrl == 0) {
            RMLOG(2, "*** permisson deny (type=%s rsc=%s) ***", r.sztype, r.szname);
            answer(pmon, word);
            return;
        }
        if (gbrmend.load() != 0) return;  // stays pending
        int stat = 0;
        int ret = shmrm_getmonstat(r.sztype, r.szname, &stat);
        if (ret != 0) {
            RMLOG(1, "shmrm_getmonstat() failed. (ret=%d type=%s rsc=%s inst=%08x)", ret, r.sztype,
                  r.szname, word);
            pass.failed = true;
            return;
        }
        if (start && stat == 10) {
            RMLOG(2, "*** suspended (type=%s rsc=%s stat=%#x inst=%08x) ***", r.sztype, r.szname,
                  stat, word);
            answer(pmon, word);
            return;
        }
        if (!start && stat != 10) {
            RMLOG(2, "*** not suspended (type=%s rsc=%s stat=%#x inst=%08x) ***", r.sztype,
                  r.szname, stat, word);
            answer(pmon, word);
            return;
        }
        ret = rm_mon_start(pmon);
        if (ret == RM_OK) {
            answer(pmon, word);
            store_code(pmon, word);
            RMLOG(4, "*** %s monitor completed (type=%s rsc=%s) ***", start ? "start" : "resume",
                  r.sztype, r.szname);
            if ((word & 0x100) != 0) pass.resumed_all = true;
        } else if (ret == 2) {
            RMLOG(2, "*** already started (type=%s rsc=%s ret=%d) ***", r.sztype, r.szname, ret);
            answer(pmon, word);
        } else {
            RMLOG(1, "*** rm_mon_start() failed (type=%s rsc=%s ret=%d) ***", r.sztype, r.szname,
                  ret);
            answer(pmon, word);
        }
        return;
    }
    if (code == 65 || code == 321) {
        RMLOG(4, "*** set monitor interval ratio (type=%s rsc=%s inst=%08x) ***", r.sztype,
              r.szname, word);
        const unsigned ratio = (static_cast<unsigned>(word) >> 16) & 0xff;
        const unsigned old = r.nintv_r;
        std::atomic_ref<unsigned>(r.nintv_r).store(ratio);
        answer(pmon, word);
        if (ratio != old) {
            if ((word & 0x100) != 0) {
                if (!pass.ratio_all_seen)
                    RMEVENT(rm_ev::interval_ratio_changed, static_cast<int>(ratio));
                pass.ratio_all_seen = true;
            } else {
                RMEVENT(rm_ev::interval_changed, r.szname, static_cast<int>(r.nintv),
                        static_cast<int>(ratio));
            }
        }
        return;
    }
    if (code == 66 || code == 322) {
        RMLOG(4, "*** get monitor interval ratio (type=%s rsc=%s inst=%08x) ***", r.sztype,
              r.szname, word);
        const unsigned ratio = std::atomic_ref<unsigned>(r.nintv_r).load() & 0xff;
        const unsigned reply =
            (static_cast<unsigned>(word) & 0xff000000u) | (ratio << 16) | RM_INST_IDLE;
        int ret = shmrm_setmoninst(r.sztype, r.szname, static_cast<int>(reply));
        if (ret != 0) {
            RMLOG(1, "shmrm_setmoninst() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype, r.szname);
            pass.failed = true;
        }
        return;
    }
    std::atomic_ref<int> simulate(r.simulateflag);
    if (low == 0x90) {
        const bool all_seen = pass.simu_on_all;
        if ((word & 0x100) != 0) pass.simu_on_all = true;
        int stat = 0;
        if (r.setsimulation == 0) {
            RMLOG(2, "monitor(%s) isn't allow to enable DummyFailure.", r.szname);
        } else if (simulate.load() == 1) {
            RMLOG(4, "monitor(%s) already enable DummyFailure.", r.szname);
        } else if (shmrm_getmonstat(r.sztype, r.szname, &stat) != 0 || stat == 257) {
            RMEVENT(rm_ev::dummy_failure_enable_failed, r.szname);
        } else if (int ret = shmrm_setmonsimuflag(r.sztype, r.szname, 1); ret != 0) {
            RMEVENT(rm_ev::dummy_failure_enable_failed, r.szname);
            RMLOG(1, "shmrm_setmonsimuflag() failed. (type=%s rsc=%s ret=%d)", r.sztype, r.szname,
                  ret);
        } else {
            simulate.store(1);
            RMLOG(4, "monitor(%s) enable DummyFailure((inst=%08x)).", r.szname, word);
            if (!all_seen && (word & 0x100) == 0) RMEVENT(rm_ev::dummy_failure_enabled, r.szname);
            answer(pmon, word);
            store_code(pmon, word);
            return;
        }
        answer(pmon, word);
        return;
    }
    if (low == 0xa0) {
        const bool all_seen = pass.simu_off_all;
        if ((word & 0x100) != 0) pass.simu_off_all = true;
        if (simulate.load() != 1) {
            RMLOG(4, "monitor(%s) already disable DummyFailure.", r.szname);
        } else if (int ret = shmrm_setmonsimuflag(r.sztype, r.szname, 0); ret != 0) {
            RMEVENT(rm_ev::dummy_failure_disable_failed, r.szname);
            RMLOG(1, "shmrm_setmonsimuflag() failed. (type=%s rsc=%s ret=%d)", r.sztype, r.szname,
                  ret);
        } else {
            simulate.store(0);
            RMLOG(4, "monitor(%s) disable DummyFailure.", r.szname);
            if (!all_seen && (word & 0x100) == 0) RMEVENT(rm_ev::dummy_failure_disabled, r.szname);
            answer(pmon, word);
            store_code(pmon, word);
            return;
        }
        answer(pmon, word);
        return;
    }
    if (code == RM_INST_IDLE) return;
    RMLOG(1, "invalid instruction. (inst=%08x)", word);
    answer(pmon, word);
    store_code(pmon, word);
}

void apply_config_change() {
    int ret = xmllib_reload_config();
    if (ret != 0) RMLOG(1, "xmllib_reload_config() failed(%#x).", ret);
    int value = 0;
    if ((ret = rm_get_int("/root/rm/errordetect/norecovery", &value)) != 0) {
        RMLOG(2, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", ret,
              "/root/rm/errordetect/norecovery", 4);
        value = 0;
    }
    const int current = rm_norecovery();
    if (value == current) {
        RMLOG(4, "Recovery act_mode not change.(bef:%d aft:%d)", current, value);
        return;
    }
    if (value != 0) {
        RMEVENT(rm_ev::recovery_disabled);
        RMLOG(2, "Recovery action is disabled.");
    } else {
        RMEVENT(rm_ev::recovery_enabled);
        RMLOG(2, "Recovery action is enabled.");
    }
    RM_MYPOLICY_INFO next = *rm_policy();
    next.norecovery = value;
    rm_publish_policy(next);
}

void rcnotice_cleanup(void*) {
    RMLOG(8, "cleanup.");
}

}  // namespace

int rm_norecovery() {
    return rm_policy()->norecovery;
}

void rm_wait_rcnotice_cleanup(void* arg) {
    rcnotice_cleanup(arg);
}

void* rm_wait_rcnotice(void*) {
    RmThread* ref = grmtd_rc.pref;
    RMLOG(8, "start - (tdref=%p)", static_cast<void*>(ref));
    ref->set_end_step(rm_wait_rcnotice_cleanup, nullptr);
    ref->entered();
    auto interrupted = [ref] {
        if (!ref->stop_check()) return false;
        RMLOG(4, "interrupted. (ret=%d ref=%p tid=%#lx)", RM_CANCELLED, static_cast<void*>(ref),
              static_cast<unsigned long>(pthread_self()));
        return true;
    };
    for (;;) {
        if (interrupted()) break;
        int ret = sem_wait_rcaction(1);
        const bool action = ret == 0;
        if (action) {
            RMLOG(4, "***** catch action from RC *****");
        } else if (ret != 10) {
            RMLOG(1, "***** sem_wait_rcaction() failed. (ret=%d) *****", ret);
            sleep(1);  // a broken semaphore set must not turn this loop into a spin
        }
        ret = sem_wait_rmchgconf(0);
        if (ret == 0) {
            RMLOG(4, "***** catch action from TRNSV *****");
            apply_config_change();
        } else if (ret != 10) {
            RMLOG(1, "***** sem_wait_changeconf() failed. (ret=%d) *****", ret);
        }
        if (!action) continue;
        for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
            int word = RM_INST_IDLE;
            if ((ret = shmrm_getmoninst(m->rsc.sztype, m->rsc.szname, &word)) != 0) {
                RMLOG(1, "shmrm_getmoninst() failed. (ret=%d type=%s rsc=%s)", ret, m->rsc.sztype,
                      m->rsc.szname);
                continue;
            }
            int code = word & 0xffff;
            if (code == 32 || ((code == 33 || code == 289) && m->rsc.nexctrl != 0))
                m->mon.fend.store(-1);
        }
        Pass pass;
        bool completed = true;
        bool cancelled = false;
        for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
            if (interrupted()) {
                cancelled = true;
                break;
            }
            int word = RM_INST_IDLE;
            if ((ret = shmrm_getmoninst(m->rsc.sztype, m->rsc.szname, &word)) != 0) {
                RMLOG(1, "shmrm_getmoninst() failed. (ret=%d type=%s rsc=%s)", ret, m->rsc.sztype,
                      m->rsc.szname);
                completed = false;
                break;
            }
            if ((word & 0xffff) == RM_INST_IDLE) continue;
            m->mon.inst.store(word);
            handle(m, word, pass);
            if (pass.failed) {
                completed = false;
                break;
            }
        }
        if (cancelled) break;
        if (!completed) continue;
        if (pass.suspended_all) {
            RMEVENT(rm_ev::all_suspended);
        } else if (pass.resumed_all) {
            RMEVENT(rm_ev::all_resumed);
        } else if (pass.simu_on_all) {
            RMEVENT(rm_ev::all_dummy_failure_enabled);
        } else if (pass.simu_off_all) {
            RMEVENT(rm_ev::all_dummy_failure_disabled);
        }
    }
    RMLOG(8, "end - ()");
    ref->leave();
    return nullptr;
}
