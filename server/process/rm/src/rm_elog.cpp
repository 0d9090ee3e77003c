// Error-log collection: the manager thread waits for triggers from failing monitors and
// starts at most one collection per reset interval, each in a collector thread that runs
// the collection script. A one-shot SIGALRM timer ends the interval; its handler only
// clears an atomic flag (all other threads block SIGALRM), and the manager logs the reset.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs.h"
#include "rm.h"

namespace {

// Two threads share the work through one record. rm_elog_signal wakes rm_elog_manager, which ends
// any earlier collector, starts rm_elog_collector on g_collector and arms the timer whose signal
// runs rm_elog_reset. The flag grmbelog is -1 from an accepted trigger until the reset and turns
// further triggers away; a failed start sets it back to 0 at once. A running script is stopped
// through mon.fend in the record, which rm_execmd polls. Both threads set their end step before
// they report that they entered, and run it before they leave.
std::atomic<int> grmbelog{0};
std::atomic<int> g_reset_seen{0};
// One record serves every collection, so a new collector may start only after the earlier one has
// ended and been dropped.
RM_MON_INFO g_collector{};

void trace_collector_cleanup(void* arg) {
    RMLOG(8, "start - (arg=%p)", arg);
    RMLOG(8, "end - ()");
}

// The exchange reads and clears the mark in one step, so one reset is not logged twice.
void log_reset_if_seen() {
    if (g_reset_seen.exchange(0) != 0) RMLOG(4, "*** reset ELOG timer ***");
}

// Returns 0 when a stop was requested and 1 to go on, the reverse of stop_check.
int cancel_test(RmThread* ref) {
    return ref->stop_check() ? 0 : 1;
}

}  // namespace

// Marks a reset only when an interval was open; an alarm that finds grmbelog at 0 leaves nothing
// to log.
void rm_elog_reset(int) {
    if (grmbelog.exchange(0) != 0) g_reset_seen.store(1);
}

// Holding the mutex keeps the signal from falling between the manager's lock and its wait.
void rm_elog_signal() {
    pthread_mutex_lock(&grmelogmtx);
    pthread_cond_signal(&grmelogcond);
    pthread_mutex_unlock(&grmelogmtx);
}

void rm_elog_manager_cleanup(void* arg) {
    auto* c = static_cast<RM_MON_INFO*>(arg);
    RMLOG(4, "start - (argv=%p)", arg);
    if (c->mon.td.pref != nullptr) {
        // The collector's script sees the end flag; it is joined here, so no collector
        // outlives the manager.
        c->mon.fend.store(-1);
        c->mon.td.pref->request_stop();
        c->mon.td.pref->wait_left(0);
        rm_thread_drop(c->mon.td);
    }
    RMLOG(4, "end - ()");
}

void* rm_elog_collector(void* arg) {
    auto* c = static_cast<RM_MON_INFO*>(arg);
    RmThread* ref = c->mon.td.pref;
    ref->set_end_step(trace_collector_cleanup, c->rsc.szname);
    ref->entered();
    RMLOG(4, "start - (arg=%p tdref=%p)", arg, static_cast<void*>(ref));
    // The snapshot is held for the whole run, because e and the type argument point into it and a
    // policy published meanwhile must not free them.
    const std::shared_ptr<const RM_MYPOLICY_INFO> policy = rm_policy();
    const RM_ELOG_INFO& e = policy->elog;
    const std::string path = std::string(rm_settings()->allpol.instpath) + e.scr;
    const std::string archive = std::string(rm_settings()->allpol.instpath) + e.arc;
    const std::string::size_type slash = path.rfind('/');
    const std::string arg0 = slash == std::string::npos ? path : path.substr(slash + 1);
    // The vector stores bare pointers, so arg0, archive and rotate have to outlive the rm_execmd
    // call.
    std::vector<const char*> argv = {arg0.c_str(), "-t", policy->type};
    // Each bit adds one option: a pattern of 5 passes -l and -c but not -d.
    if ((e.pattern & 1) != 0) argv.push_back("-l");
    if ((e.pattern & 2) != 0) argv.push_back("-d");
    if ((e.pattern & 4) != 0) argv.push_back("-c");
    argv.push_back("-o");
    argv.push_back(archive.c_str());
    char rotate[8] = {};
    int ret = cs_itoasc(e.rotate, sizeof rotate, rotate, gprmlog);
    if (ret != 0) {
        // Without a usable number only -r is left out; the collection still runs.
        RMLOG(1, "cs_itoasc() failed. (ret=%d rotate=%d)", ret, e.rotate);
    } else {
        argv.push_back("-r");
        argv.push_back(rotate);
    }
    argv.push_back(nullptr);
    int status = 0;
    // The script gets 300 seconds. Information and core collection are switched off, so a hung
    // script is just ended and reported as result 6.
    int result = rm_execmd(path.c_str(), const_cast<char* const*>(argv.data()), 300, &status, c, 0,
                           0, nullptr);
    if (result != RM_OK) {
        RMLOG(1, "rm_execmd() failed. (ret=%d path=%s)", result, path.c_str());
    } else if (status != 0) {
        // A script that ran and failed, or could not be loaded, comes back as RM_OK with a nonzero
        // status, so it is turned into a failure here.
        result = RM_NG;
        RMLOG(1, "failed to elog collection. (result=%d)", status);
    }
    ref->run_end_step();
    RMLOG(result != RM_OK ? 1 : 4, "end - (ret=%d)", result);
    ref->leave();
    return nullptr;
}

void* rm_elog_manager(void*) {
    RmThread* ref = grmtd_elog.pref;
    RMLOG(4, "start - (reset=%dsec tdref=%p)", rm_policy()->elog.reset, static_cast<void*>(ref));
    RM_MON_INFO* c = &g_collector;
    // This record stands for no configured monitor; rm_execmd needs one for the names it logs, the
    // child's data and the end flag.
    c->rsc = RM_MONRSC_INFO{};
    rm_strcopy(c->rsc.szname, sizeof c->rsc.szname, "elog_collctor");
    rm_strcopy(c->rsc.sztype, sizeof c->rsc.sztype, "elog");
    c->mon.td = RM_THREAD_INFO{};
    c->mon.fend.store(0);
    ref->set_end_step(rm_elog_manager_cleanup, c);
    ref->entered();

    struct sigaction sa {};
    sa.sa_handler = rm_elog_reset;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // The handler has to be in place before SIGALRM is unblocked, since the default action of that
    // signal ends the process.
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);

    int result = RM_OK;
    for (;;) {
        log_reset_if_seen();
        if (cancel_test(ref) == 0) {
            result = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d ref=%p tid=%#lx)", result, static_cast<void*>(ref),
                  static_cast<unsigned long>(pthread_self()));
            break;
        }
        // Waits in one-second steps, so that a cancel request and the reset are seen.
        pthread_mutex_lock(&grmelogmtx);
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        int w = pthread_cond_timedwait(&grmelogcond, &grmelogmtx, &until);
        pthread_mutex_unlock(&grmelogmtx);
        if (w != 0) continue;
        log_reset_if_seen();
        // With a reset of 60, triggers in the first 60 seconds after a start are only logged here.
        // One at 70 seconds passes, and if the script is still running, that run is ended first.
        if (grmbelog.load() != 0) {
            itimerval left{};
            if (getitimer(ITIMER_REAL, &left) != 0) {
                RMLOG(1, "getitimer() failed. (errno=%d)", errno);
            } else {
                RMLOG(4, "elog busy... (remain=%dsec)", static_cast<int>(left.it_value.tv_sec));
            }
            continue;
        }
        if (cancel_test(ref) == 0) {
            result = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d ref=%p tid=%#lx)", result, static_cast<void*>(ref),
                  static_cast<unsigned long>(pthread_self()));
            break;
        }
        grmbelog.store(-1);
        c->mon.fend.store(-1);
        if (c->mon.td.pref != nullptr) c->mon.td.pref->request_stop();
        bool previous_ended = c->mon.td.pref == nullptr;
        bool stop = false;
        for (int cycle = 0; cycle < 30 && !previous_ended; ++cycle) {
            if (cancel_test(ref) == 0) {
                stop = true;
                break;
            }
            int ret = c->mon.td.pref->wait_left(1000000);
            if (ret == 0) {
                rm_thread_drop(c->mon.td);
                previous_ended = true;
            } else {
                RMLOG(8, "now collecting. (ret=%d tid=%#lx ref=%p)", ret,
                      static_cast<unsigned long>(c->mon.td.tid),
                      static_cast<void*>(c->mon.td.pref));
            }
        }
        if (stop) {
            result = RM_CANCELLED;
            RMLOG(4, "interrupted. (ret=%d ref=%p tid=%#lx)", result, static_cast<void*>(ref),
                  static_cast<unsigned long>(pthread_self()));
            break;
        }
        if (!previous_ended) {
            RMLOG(1, "now collecting. (ret=%d tid=%#lx ref=%p)", 14,
                  static_cast<unsigned long>(c->mon.td.tid), static_cast<void*>(c->mon.td.pref));
            // The earlier collector stays in td, and the cleared flag lets the next trigger try
            // again to end it.
            grmbelog.store(0);
            continue;
        }
        if (!rm_thread_add(c->mon.td)) {
            RMLOG(1, "cs_thread_add() failed. (ret=%d)", 6);
            grmbelog.store(0);
            continue;
        }
        // Cleared only now that the earlier collector is gone; done sooner, that one could miss
        // its request to stop.
        c->mon.fend.store(0);
        int ret = c->mon.td.pref->start(rm_elog_collector, c);
        if (ret != RM_OK) {
            RMLOG(1, "rm_createthread failed. (ret=%d)", ret);
            delete c->mon.td.pref;
            c->mon.td.pref = nullptr;
            grmbelog.store(0);
            continue;
        }
        c->mon.td.pref->wait_entered();
        c->mon.td.tid = c->mon.td.pref->tid();
        if (rm_policy()->elog.reset <= 0) {
            grmbelog.store(0);  // no interval: a timer of 0 would never expire
            continue;
        }
        // The repeat interval stays zero, so the timer fires once. The time counts from the start
        // of the collection, not from its end.
        itimerval timer{};
        timer.it_value.tv_sec = rm_policy()->elog.reset;
        if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
            RMLOG(1, "setitimer() failed. (errno=%d)", errno);
            grmbelog.store(0);
        }
    }
    ref->run_end_step();
    RMLOG(4, "end - (ret=%d)", result);
    ref->leave();
    return nullptr;
}
