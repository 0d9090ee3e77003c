// Process-manager notice thread: stamps the health check, waits for the resource-monitor
// notice, and on a stop request runs the stop sequence, which is also its end step when
// main asks it to stop after a start-up failure.
//
// Start-up window: main holds gbrminit from the creation of this thread until it has
// started everything, and a stop is accepted under grmstopmtx, the lock main takes to
// test gbrmend; so the stop sequence never reads lists main is still filling, and main
// starts nothing more once a stop was accepted.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "apicl.h"
#include "moxipc.h"
#include "moxreg.h"
#include "rm.h"
#include "shmrm.h"

namespace {

enum class Kind { stop, wait_on, unknown };

struct Request {
    int lo, hi;  // codes of both families: 0x100xxxx and 0x200xxxx
    Kind kind;
    int level;
    const char* what;  // null: logged with the code
};

constexpr Request requests[] = {
    {0x01, 0x01, Kind::stop, 4, "cluster stop"},
    {0x04, 0x04, Kind::stop, 4, "cluster suspend"},
    {0x02, 0x02, Kind::stop, 4, "OS shutdown"},
    {0x03, 0x03, Kind::stop, 4, "OS reboot"},
    {0x0b, 0x12, Kind::stop, 4, nullptr},
    {0x00, 0x00, Kind::wait_on, 1, "cluster start"},
    {0x05, 0x05, Kind::wait_on, 1, "cluster resume"},
};

// Logs the request's line; true for the codes that stop the daemon.
bool classify(int code, const char* type, const char* name) {
    int family = code & ~0xffff;
    int low = code & 0xffff;
    if (family == 0x1000000 || family == 0x2000000) {
        for (const Request& r : requests) {
            if (low < r.lo || low > r.hi) continue;
            if (r.what == nullptr) {
                RMLOG(r.level, "<<< other %#x. (type=%s rsc=%s) >>>", code, type, name);
            } else {
                RMLOG(r.level, "<<< %s. (type=%s rsc=%s) >>>", r.what, type, name);
            }
            return r.kind == Kind::stop;
        }
    }
    RMLOG(1, "<<< request unknown. (type=%s rsc=%s req=%#x) >>>", type, name, code);
    return false;
}

void stamp_healthcheck(uint32_t now) {
    int ret = shmcm_sethealthcheck(RM_TYPE, static_cast<int>(now));
    if (ret != 0) {
        RMLOG(1, "shmcm_sethealthcheck() failed(ret:%d). ignore.", ret);
    } else {
        RMLOG(4, "shmcm_sethealthcheck(0x%lx).", static_cast<unsigned long>(now));
    }
}

// Ends a notice thread within `timeout_us` and joins it, so nothing of it runs on into the
// daemon's end; one that does not leave in time is left as it is, since a join could wait
// forever.
void end_thread(RM_THREAD_INFO& td, int timeout_us) {
    if (td.pref == nullptr) return;
    td.pref->request_stop();
    int ret = td.pref->wait_left(timeout_us);
    if (ret != 0) {
        RMLOG(1, "cs_thread_cancelsync() failed. (ret=%d tid=%#lx ref=%p)", ret,
              static_cast<unsigned long>(td.tid), static_cast<void*>(td.pref));
        return;
    }
    rm_thread_drop(td);
    td.tid = 0;
}

// Waits, at most 10 s, until no recovery thread of `m` is left in its tail, the part after
// its record. The monitor thread does not wait for the tail (a join there would hold its
// cycle), so this is the one place that does, right before the record is freed.
bool recovery_tails_ended(const RM_MON_INFO* m) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m->act.running.load(std::memory_order_acquire) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(1000);
    }
    return true;
}

void stop_sequence(bool have_code, int code) {
    end_thread(grmtd_nm, 5000000);
    end_thread(grmtd_rc, 5000000);
    int ret = mm_term();
    if (ret != 0) {
        RMLOG(1, "mm_term() failed. (ret=%d)", ret);
    } else {
        RMLOG(4, "mm_term() success.");
    }
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        m->mon.inst.store(RM_INST_STOP);
        m->mon.fend.store(-1);
        if (m->mon.td.pref != nullptr) m->mon.td.pref->request_stop();
    }
    bool all_stopped = true;
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        if (m->rsc.actmonflag == 0) {
            RMLOG(8, "not start monitor(%s).", m->rsc.szname);
            continue;
        }
        ret = rm_mon_stop(m, 0);
        if (ret == 0) continue;
        all_stopped = false;
        if (have_code) {
            RMLOG(ret == 1 ? 2 : 1, "rm_mon_stop() failed. (ret=%d act=%#x)", ret, code);
        } else {
            RMLOG(1, "rm_mon_stop() failed. (ret=%d)", ret);
        }
    }
    if (grmagentnum > 0 && pgrmtd_agent != nullptr) {
        for (int i = 0; i < grmagentnum; ++i) {
            RM_THREAD_INFO& td = pgrmtd_agent[i];
            unsigned long tid = static_cast<unsigned long>(td.tid);
            RMLOG(4, "cs_thread_cancel(%d) start. (tid=%#lx ref=%p)", i, tid,
                  static_cast<void*>(td.pref));
            if (td.pref != nullptr) td.pref->request_stop();
            RMLOG(4, "cs_thread_cancel(%d) success. (tid=%#lx ref=%p)", i, tid,
                  static_cast<void*>(td.pref));
        }
        int maxstop = 0;
        for (RM_AGENTPROC_INFO* a = agentinfo_f; a != nullptr; a = a->next)
            if (a->stopto > maxstop) maxstop = a->stopto;
        const int steps = maxstop * 10;
        bool ended = false;
        for (int step = 0; step < steps; ++step) {
            bool running = false;
            for (RM_AGENTPROC_INFO* a = agentinfo_f; a != nullptr; a = a->next)
                running = running || a->monpid.load() != 0;
            if (!running) {
                ended = true;
                break;
            }
            usleep(100000);
        }
        if (ended) {
            RMLOG(4, "thread cancel OK.");
        } else {
            RMLOG(1, "thread cancel timeout.(%d)", steps);
        }
    }
    if (all_stopped) {
        RM_MON_INFO** link = &gprmmon_f;
        while (RM_MON_INFO* m = *link) {
            RMLOG(4, "remove reference. (type=%s name=%s)", m->rsc.sztype, m->rsc.szname);
            pthread_mutex_destroy(&m->mon.prcmutex);
            if (m->act.td.pref != nullptr) {
                m->act.td.pref->request_stop();
                m->act.td.pref->wait_left(0);
                rm_retire_tail(m->act.td);
            }
            if (!recovery_tails_ended(m)) {
                // Kept, as a record whose thread could not be ended is: freed, it would be
                // written by a thread still running.
                RMLOG(1, "recovery thread still running. (type=%s name=%s)", m->rsc.sztype,
                      m->rsc.szname);
                link = &m->next;
                continue;
            }
            *link = m->next;
            if (gprmmon_l == m) gprmmon_l = nullptr;
            rm_free_monitor(m);
        }
    }
    // Every tail that ended is joined; one still running is left to the process's exit with
    // the record it writes, kept above.
    rm_join_ended_tails();
    if (grmtd_elog.pref != nullptr) {
        grmtd_elog.pref->request_stop();
        pthread_mutex_lock(&grmelogmtx);
        pthread_cond_signal(&grmelogcond);
        pthread_mutex_unlock(&grmelogmtx);
        ret = grmtd_elog.pref->wait_left(10000000);
        if (ret != 0) {
            // Left to the process's exit with its collector, which it still waits for.
            RMLOG(1, "cs_thread_wait_thread() failed. (ret=%d tid=%#lx ref=%p)", ret,
                  static_cast<unsigned long>(grmtd_elog.tid), static_cast<void*>(grmtd_elog.pref));
        } else {
            rm_thread_drop(grmtd_elog);
            grmtd_elog.tid = 0;
        }
    }
    RMLOG(4, "apicl_term().....");
    if ((ret = apicl_term(RM_TYPE)) != 0) RMLOG(1, "apicl_term() failed. (ret=%#x)", ret);
    // The time information's delivery runs on a library worker that must not outlive the process.
    if ((ret = apicl_wait_async(10)) != 0) RMLOG(1, "apicl_wait_async() failed. (ret=%#x)", ret);
    if ((ret = reg_reset_cancel(RM_TYPE, rm_settings()->regpol.file)) != 0)
        RMLOG(1, "reg_reset_cancel() failed. (ret=%d)", ret);
    if ((ret = reg_term(RM_TYPE)) != 0) RMLOG(1, "reg_term() failed. (ret=%d)", ret);
    if ((ret = sem_detach()) != 0) RMLOG(1, "sem_detach() failed. (ret=%d)", ret);
    if ((ret = shmcm_detach()) != 0) RMLOG(1, "shmcm_detach() failed. (ret=%d)", ret);
    if ((ret = shmrm_detach()) != 0) RMLOG(1, "shmrm_detach() failed. (ret=%d)", ret);
    if ((ret = rm_xml_unloadpolicy(nullptr)) != 0)
        RMLOG(1, "rm_xml_unloadpolicy() failed. (ret=%d)", ret);
    if ((ret = rm_xml_unloadconfig(nullptr)) != 0)
        RMLOG(1, "rm_xml_unloadconfig() failed. (ret=%d)", ret);
    if ((ret = rm_xml_term()) != 0) RMLOG(1, "rm_xml_term() failed. (ret=%d)", ret);
}

}  // namespace

void rm_accept_stop() {
    pthread_mutex_lock(&grmstopmtx);
    gbrmend.store(-1);
    pthread_mutex_unlock(&grmstopmtx);
}

void rm_wait_pmnotice_cleanup(void* pparam) {
    RMLOG(4, "start - (param=%p)", pparam);
    stop_sequence(false, 0);
    RMLOG(4, "end - ()");
}

void* rm_wait_pmnotice(void*) {
    const std::shared_ptr<const RM_SETTINGS> settings = rm_settings();
    RmThread* ref = grmtd_pm.pref;
    RMLOG(4, "start - (tdref=%p)", static_cast<void*>(ref));
    const uint32_t interval =
        static_cast<uint32_t>(settings->hcheck.interval) * static_cast<uint32_t>(gtckconf);
    uint32_t last = rm_ticks();
    if (settings->hcheck.use != 0) stamp_healthcheck(last);
    ref->set_end_step(rm_wait_pmnotice_cleanup, nullptr);
    ref->entered();
    int result = RM_OK;
    int code = 0;
    bool have_code = false;
    for (;;) {
        if (ref->stop_check()) {
            result = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d ref=%p tid=%#lx)", result, static_cast<void*>(ref),
                  static_cast<unsigned long>(pthread_self()));
            break;
        }
        int wret = sem_wait_rmnotice(1);
        if (settings->hcheck.use != 0) {
            uint32_t now = rm_ticks();
            if (static_cast<uint32_t>(now - last) >= interval) {
                stamp_healthcheck(now);
                last = now;
            }
        }
        if (wret == 10) continue;
        if (wret != 0) {
            RMLOG(1, "*** sem_wait_rmnotice() failed (ret=%d) ***", wret);
            break;
        }
        RMLOG(4, "*** catch action from PM ***");
        char type[32] = {};
        char name[32] = {};
        int ret = shmcm_getaction(&code, type, name);
        if (ret != 0) {
            RMLOG(1, "shmcm_getaction() failed. (ret=%d)", ret);
            break;
        }
        have_code = true;
        if (std::strcmp(type, "all") != 0) {
            RMLOG(4, "request ignored, unknown type. (req=%#x type=%s rsc=%s)", code, type, name);
            continue;
        }
        if (classify(code, type, name)) {
            rm_accept_stop();
            break;
        }
    }
    while (gbrminit.load() != 0) sleep(1);
    if (result != RM_CANCELLED) stop_sequence(have_code, code);
    RMLOG(4, "end - ()");
    ref->leave();
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
