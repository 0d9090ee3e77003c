// Monitor control, agent, error-log and control-daemon threads in their minimal form:
// each registered thread enters its record, waits for its cancellation and leaves; no
// monitor thread is started, so every monitor row stays stopped (status 2).
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "rm.h"
#include "shmrm.h"

namespace {

void noop_cleanup(void*) {}

// The common life of a minimal registered thread.
void wait_for_cancel(PCS_THREAD_INFO ref, pthread_mutex_t* mtx = nullptr,
                     pthread_cond_t* cond = nullptr) {
    cs_thread_enter(ref);
    cs_thread_cancelstack_push(ref, noop_cleanup, nullptr);
    cs_thread_setcancelstat(ref, 1, nullptr);
    cs_thread_setevent(ref);
    while (cs_thread_testcancel(ref) != 0) {
        if (mtx != nullptr) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 1;
            pthread_mutex_lock(mtx);
            pthread_cond_timedwait(cond, mtx, &until);
            pthread_mutex_unlock(mtx);
        } else {
            usleep(100000);
        }
    }
    cs_thread_exit(ref);
}

}  // namespace

int rm_mon_start(RM_MON_INFO* pmon) {
    RMLOG(4, "monitor not started: no monitor thread here. (type=%s name=%s)", pmon->rsc.sztype,
          pmon->rsc.szname);
    return RM_OK;
}

int rm_mon_stop(RM_MON_INFO* pmon, int timeout) {
    if (pmon->mon.td.pref == nullptr || cs_thread_gettid(pmon->mon.td.pref) == 0) return 1;
    return cs_thread_cancelsync(pmon->mon.td.pref, timeout * 1000000) == 0 ? RM_OK : RM_NG;
}

int rm_asyncmon_stop(int action) {
    RMLOG(4, "start - (act=%#x)", action);
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        int ret = shmrm_setmonstat(m->rsc.sztype, m->rsc.szname, 2);
        if (ret != 0)
            RMLOG(1, "shmrm_setmonstat() failed. (type=%s name=%s ret=%d)", m->rsc.sztype,
                  m->rsc.szname, ret);
    }
    return RM_OK;
}

void* rm_wait_rcnotice(void*) {
    wait_for_cancel(grmtd_rc.pref);
    return nullptr;
}

void* rm_elog_manager(void*) {
    wait_for_cancel(grmtd_elog.pref, &grmelogmtx, &grmelogcond);
    return nullptr;
}

void* rm_exec_agent(void* agent) {
    auto* a = static_cast<RM_AGENTPROC_INFO*>(agent);
    wait_for_cancel(pgrmtd_agent[a->tfuncnum].pref);
    return nullptr;
}

void* rm_exec_agentproc(void* agent) {
    return rm_exec_agent(agent);
}

int rm_xml_getagentinfo(const char* type, RM_AGENTPROC_INFO* agent) {
    std::snprintf(agent->type, sizeof agent->type, "%s", type);
    return RM_OK;
}

void* rm_monitor(void*) {
    return nullptr;
}
void* rm_monitor_async(void*) {
    return nullptr;
}
void* rm_monitor_vm(void*) {
    return nullptr;
}
void* rm_monitor_user(void*) {
    return nullptr;
}

int rm_act_exec_script(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_rsc_restart(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_rsc_fo(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_grp_restart(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_grp_fo(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_grp_stop(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_cls_stop(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_sys_stdn(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_sys_reboot(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_other(RM_MON_INFO*) {
    return RM_OK;
}
int rm_act_rsc_stop(RM_MON_INFO*) {
    return RM_OK;
}
