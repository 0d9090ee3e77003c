// Threads of the daemon: attribute sets, creation with retries under memory shortage,
// the interruptible wait of monitor threads and the boot wait for the node manager.
#include <unistd.h>

#include <cerrno>

#include "moxipc.h"
#include "moxxml.h"
#include "rm.h"

uint32_t rm_ticks() {
    return static_cast<uint32_t>(xmllib_times(nullptr));
}

namespace {

void set_attr(pthread_attr_t* attr, int detach, bool explicit_sched) {
    pthread_attr_init(attr);
    pthread_attr_setdetachstate(attr, detach);
    pthread_attr_setscope(attr, PTHREAD_SCOPE_PROCESS);
    if (explicit_sched) pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
    if (const int stack = rm_policy()->stacksize; stack > 0)
        pthread_attr_setstacksize(attr, static_cast<size_t>(stack));
}

bool g_nomem_logged = false;

}  // namespace

void rm_set_thattrs() {
    set_attr(&grmtdattr_pm, PTHREAD_CREATE_JOINABLE, true);
    // Joined by main once it has given the boot wait's result.
    set_attr(&grmtdattr_nm, PTHREAD_CREATE_JOINABLE, true);
    // Joined by the stop sequence once it has left its record: it still logs after that.
    set_attr(&grmtdattr_rc, PTHREAD_CREATE_JOINABLE, true);
    set_attr(&grmtdattr_mon, PTHREAD_CREATE_DETACHED, true);
    // Joined at the end of the run (rm_agents_join): they read their list entry and log
    // until their last line.
    set_attr(&grmtdattr_agent, PTHREAD_CREATE_JOINABLE, false);
    set_attr(&grmtdattr_agentproc, PTHREAD_CREATE_JOINABLE, false);
    // Joined once ended (rm_join_ended_tails): the monitor thread does not wait for them.
    set_attr(&grmtdattr_rec, PTHREAD_CREATE_JOINABLE, true);
}

void rm_destroy_thattrs() {
    for (pthread_attr_t* a : {&grmtdattr_pm, &grmtdattr_nm, &grmtdattr_rc, &grmtdattr_mon,
                              &grmtdattr_agent, &grmtdattr_agentproc, &grmtdattr_rec})
        pthread_attr_destroy(a);
}

int rm_createthread(RM_MONFUNC pworker, void* pparam, pthread_attr_t* ptdattr, pthread_t* ptid) {
    const std::shared_ptr<const RM_MYPOLICY_INFO> policy = rm_policy();
    long pause = static_cast<long>(policy->nomemintv) * gtckconf / 1000;
    if (pause == 0) {
        pause = gtckconf;
        if (!g_nomem_logged) {
            g_nomem_logged = true;
            RMLOG(1, "invalid nomem interval. (%d)", policy->nomemintv);
        }
    }
    const int attempts = policy->nomemretry + 1;
    int err = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        err = pthread_create(ptid, ptdattr, pworker, pparam);
        if (err == 0) return RM_OK;
        RMLOG(2, "pthread_create() failed, retry. (times=%d err=%d)", attempt, err);
        uint32_t start = rm_ticks();
        while (gbrmend.load() == 0 &&
               static_cast<uint32_t>(rm_ticks() - start) < static_cast<uint32_t>(pause))
            usleep(10000);
    }
    RMLOG(1, "pthread_create() failed. (times=%d err=%d)", attempts, err);
    return RM_NG;
}

// Registers a thread, creates it and waits until it entered its record, so that a cancel
// request can never be dropped for a thread that is about to start.
int rm_start_thread(RM_THREAD_INFO& td, RM_MONFUNC func, void* param, pthread_attr_t* attr,
                    const char* label) {
    int ret = cs_thread_add(&td.pref);
    if (ret != 0) {
        RMLOG(1, "cs_thread_add() failed. (ret=%d)", ret);
        return 6;
    }
    ret = rm_createthread(func, param, attr, &td.tid);
    if (ret != RM_OK) {
        RMLOG(1, "rm_createthread(%s) failed. (ret=%d)", label, ret);
        cs_thread_del(td.pref);
        td.pref = nullptr;
        return 6;
    }
    cs_thread_waitevent(td.pref, 1, 0);
    return 0;
}

int rm_wait_monitor(RM_MON_INFO* pmon, int nintv) {
    if (nintv <= 0) return RM_OK;
    PCS_THREAD_INFO ref = pmon->mon.td.pref;
    uint32_t start = rm_ticks();
    for (;;) {
        cs_thread_setcancelstat(ref, 1, nullptr);
        int go_on = cs_thread_testcancel(ref);
        cs_thread_setcancelstat(ref, 0, nullptr);
        if (go_on == 0) return RM_CANCELLED;
        if (static_cast<uint32_t>(rm_ticks() - start) >= static_cast<uint32_t>(nintv * gtckconf))
            return RM_OK;
        sleep(1);
    }
}

void rm_wait_nmnotice_cleanup(void*) {
    pthread_mutex_lock(&grmnmmtx);
    grmnmdone = 1;
    pthread_cond_signal(&grmnmcond);
    pthread_mutex_unlock(&grmnmmtx);
}

void* rm_wait_nmnotice(void* bootw) {
    const int wait = *static_cast<int*>(bootw);
    PCS_THREAD_INFO ref = grmtd_nm.pref;
    RMLOG(4, "start - (wait=%d tdref=%p)", wait, static_cast<void*>(ref));
    cs_thread_enter(ref);
    cs_thread_cancelstack_push(ref, rm_wait_nmnotice_cleanup, nullptr);
    cs_thread_setcancelstat(ref, 1, nullptr);
    cs_thread_setevent(ref);
    RMLOG(4, "*** waiting for action from NM (wait=%dsec) ***", wait);
    int ret = RM_OK;
    int counter = 0;
    bool decided = false;
    for (; counter < wait; ++counter) {
        // An accepted stop ends the boot wait too: main then skips to its end.
        if (cs_thread_testcancel(ref) == 0 || gbrmend.load() != 0) {
            if (gbrmend.load() != 0) rm_wait_nmnotice_cleanup(nullptr);
            ret = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d ref=%p tid=%#lx)", ret, static_cast<void*>(ref),
                  static_cast<unsigned long>(pthread_self()));
            // main is released either way (by the clean-up or just above).
            cs_thread_cancelstack_pop(ref, 0);
            RMLOG(4, "end - (ret=%d)", ret);
            cs_thread_exit(ref);
            return nullptr;
        }
        int sret = sem_wait_nmdecision(1);
        if (sret == 0) {
            RMLOG(4, "NM decision OK! (time=%dsec)", counter);
            decided = true;
            break;
        }
        if (sret != 10) {
            RMLOG(1, "*** sem_wait_nmdecision() failed. (ret=%d) ***", sret);
            ret = RM_NG;
            break;
        }
    }
    if (!decided && ret == RM_OK) RMLOG(2, "NM decision NG! (wait=%dsec)", wait);
    rm_wait_nmnotice_cleanup(nullptr);
    cs_thread_cancelstack_pop(ref, 0);
    RMLOG(ret != 0 ? 1 : 4, "end - (ret=%d)", ret);
    cs_thread_exit(ref);
    return nullptr;
}
