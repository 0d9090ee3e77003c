// moxrm main: the start-up steps in their fixed order, the end of the process and its
// exit codes. After the process-manager notice thread exists, a failure asks that thread
// to end; its clean-up (the stop sequence) releases everything that was started.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "apicl.h"
#include "cs.h"
#include "cs_daemon.h"
#include "cs_signals.h"
#include "moxipc.h"
#include "moxreg.h"
#include "moxxml.h"
#include "rm.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

int rm_getopt(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--GDB") == 0) {
            grmparam.bdebug = -1;
            RMLOG(4, "mode -> debug (arg=%s)", argv[i]);
        }
    }
    return 0;
}

// The end of every run; registered first, so it runs after every other step.
void end_of_run(int& code) {
    rm_agents_join();
    rm_agents_drop();
    delete[] pgrmtd_agent;
    pgrmtd_agent = nullptr;
    RMLOG(code == 0 ? 4 : 1, "******* terminate resource monitor (exit=%d) *******", code);
    if (gprmlog != nullptr) log_term(gprmlog);
    gprmlog = nullptr;
}

// Until the notice thread exists: releases what start-up attached and loaded, each
// whether or not it was reached.
void release_start_up(int&) {
    int ret;
    if ((ret = sem_detach()) != 0) RMLOG(1, "sem_detach() failed. (ret=%d)", ret);
    if ((ret = shmcm_detach()) != 0) RMLOG(1, "shmcm_detach() failed. (ret=%d)", ret);
    if ((ret = shmrm_detach()) != 0) RMLOG(1, "shmrm_detach() failed. (ret=%d)", ret);
    if ((ret = shmnm_detach()) != 0) RMLOG(1, "shmnm_detach() failed. (ret=%d)", ret);
    if ((ret = rm_xml_unloadpolicy(nullptr)) != 0)
        RMLOG(1, "rm_xml_unloadpolicy() failed. (ret=%d)", ret);
    if ((ret = rm_xml_unloadconfig(nullptr)) != 0)
        RMLOG(1, "rm_xml_unloadconfig() failed. (ret=%d)", ret);
    if ((ret = rm_xml_term()) != 0) RMLOG(1, "rm_xml_term() failed. (ret=%d)", ret);
}

int g_exit = 0;

// The end of the run once the notice thread runs, after a failure too: the start-up window
// is closed and the notice thread, which releases what start-up acquired, is waited for.
[[noreturn]] void join_notice_thread() {
    gbrminit.store(0);
    rm_thread_drop(grmtd_pm);
    cs::finish(g_exit);
}

[[noreturn]] void fail_running(int code) {
    g_exit = code;
    pthread_mutex_lock(&grmstopmtx);
    // An accepted stop already runs the sequence, which a request would run again.
    if (gbrmend.load() == 0) grmtd_pm.pref->request_stop();
    pthread_mutex_unlock(&grmstopmtx);
    join_notice_thread();
}

bool stop_accepted() {
    pthread_mutex_lock(&grmstopmtx);
    bool stopped = gbrmend.load() != 0;
    pthread_mutex_unlock(&grmstopmtx);
    return stopped;
}

void start_monitors() {
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        if (m->rsc.actmonflag == 0) {
            shmrm_setmonstat(m->rsc.sztype, m->rsc.szname, 2);
            RMEVENT(rm_ev::monitor_cannot_start, m->rsc.szname);
            RMLOG(2, "impossible to start monitoring(%s).", m->rsc.szname);
            continue;
        }
        if (gbrmreactmid.load() != 0) {
            int data = 0;
            int ret = shmrm_getmoninstdata(m->rsc.sztype, m->rsc.szname, &data);
            if (ret != 0) {
                RMLOG(1, "shmrm_getmoninstdata() failed. (ret=%d type=%s rsc=%s)", ret,
                      m->rsc.sztype, m->rsc.szname);
                continue;
            }
            bool start = data == RM_INST_START || data == RM_INST_RESUME ||
                         (m->rsc.ntiming == 0 && data == RM_INST_IDLE);
            if (start) rm_mon_start(m);
        } else if (m->rsc.ntiming == 0) {
            m->mon.inst.store(RM_INST_START);
            rm_mon_start(m);
        }
    }
}

// The start-up log (replaced once the policy gives its level and size), and the end every
// run shares.
void open_log() {
    long tck = cs::tick_rate();
    gtckconf = tck > 0 ? tck : 100;
    if (log_init(RM_TYPE, &gprmlog, 0, 5000000, nullptr) != 0) {
        std::fprintf(stderr, "%s : event not started.\n", RM_TYPE);
        cs::finish(1);
    }
    cs::at_finish(end_of_run);
    RMLOG(4, "******* start Resource Monitor *******");
}

// Only the process manager may start rm, as the super user; returns the parent to tell of
// the readiness.
pid_t check_start() {
    int ret = rm_checkexec();
    if (ret == 9) {
        RMLOG(1, "parent is not pm");
        RMLOG(1, "rm shutting down");
        cs::finish(1);
    }
    if (ret != 0) RMLOG(2, "rm_checkexec() failed.(ret:%d)", ret);
    const pid_t ppid = getppid();
    if (!cs::running_as_root()) {
        std::fprintf(stderr, "%s : permission denied.\n", RM_TYPE);
        RMLOG(1, "permission denied. (ret=%d)", static_cast<int>(getuid()));
        cs::finish(1);
    }
    if ((ret = cs_gethostname(grmhostname, sizeof grmhostname, 1, gprmlog)) != 0) {
        RMLOG(1, "cs_gethostname() failed. (ret=%d)", ret);
        cs::finish(1);
    }
    return ppid;
}

// Attaches the cluster IPC objects and reads the configuration, then reopens the log with
// the policy's level and size. The returned step releases both until the notice thread runs.
std::size_t attach_and_configure() {
    const std::size_t start_up = cs::at_finish(release_start_up);
    int ret;
    if ((ret = sem_attach()) != 0) {
        RMLOG(1, "sem_attach() failed. (ret=%d)", ret);
        RMEVENT(rm_ev::start_failed, ret, "Failed to attaching IPC resources.");
        cs::finish(4);
    }
    struct {
        int (*attach)();
        const char* call;
        const char* text;
    } segments[] = {
        {shmcm_attach, "shmcm_attach", "Failed to attaching IPC resources"},
        {shmrm_attach, "shmrm_attach", "Failed to attaching IPC resources"},
        {shmnm_attach, "shmnm_attach", "Failed to attaching IPC resources."},
    };
    for (const auto& s : segments) {
        if ((ret = s.attach()) != 0) {
            RMLOG(1, "%s() failed. (ret=%d)", s.call, ret);
            RMEVENT(rm_ev::start_failed, ret, s.text);
            cs::finish(5);
        }
    }
    if ((ret = rm_getconfig()) != RM_OK) {
        RMLOG(1, "rm_getconfig() failed. (ret=%d)", ret);
        RMEVENT(rm_ev::start_failed, ret, "Failed to getting config.");
        cs::finish(3);
    }
    log_term(gprmlog);
    gprmlog = nullptr;
    const std::shared_ptr<const RM_MYPOLICY_INFO> policy = rm_policy();
    if (log_init(RM_TYPE, &gprmlog, policy->loglevel, policy->logsize, nullptr) != 0) cs::finish(1);
    return start_up;
}

// The mode of this run from the manager's state: an interrupted action only stops the
// asynchronous monitors, a restart re-adopts what runs, a start begins afresh; any other
// state has nothing to monitor.
void decide_mode() {
    int ret;
    int actstat = 0, action = 0;
    char acttype[32] = {};
    if ((ret = shmcm_getactstat(&actstat)) != 0) {
        RMLOG(1, "shmcm_getactstat() failed. (ret=%d)", ret);
        cs::finish(5);
    }
    if ((ret = shmcm_getaction(&action, acttype, nullptr)) != 0) {
        RMLOG(1, "shmcm_getaction() failed. (ret=%d)", ret);
        cs::finish(5);
    }
    RMLOG(1, "srvinfo stat=%d act=%#x", actstat, action);
    if (actstat == 3) {
        rm_asyncmon_stop(action);
        cs::finish(0);
    }
    if (actstat != 1 && actstat != 2) cs::finish(0);
    if (actstat == 2) gbrmreactmid.store(-1);
    if ((ret = rm_shmrm_init(actstat == 2 ? 1 : 0)) != RM_OK) {
        RMLOG(1, "rm_shmrm_init() failed. (ret=%d)", ret);
        RMEVENT(rm_ev::start_failed, ret, "Failed to initializing IPC resource");
        cs::finish(5);
    }
}

// The process-manager notice thread; from its start its stop sequence releases what
// start-up acquired.
void start_pm_notice_thread(std::size_t start_up) {
    int ret;
    // main holds the start-up window from here until join_notice_thread.
    gbrminit.store(-1);
    if (!rm_thread_add(grmtd_pm)) {
        RMLOG(1, "cs_thread_add() failed. (ret=%d)", 6);
        RMEVENT(rm_ev::start_failed, 6, "Failed to creating thread.");
        cs::finish(6);
    }
    if ((ret = grmtd_pm.pref->start(rm_wait_pmnotice, nullptr)) != RM_OK) {
        RMLOG(1, "rm_createthread(PM) failed. (ret=%d)", ret);
        RMEVENT(rm_ev::start_failed, ret, "Failed to creating thread.");
        delete grmtd_pm.pref;
        grmtd_pm.pref = nullptr;
        cs::finish(6);
    }
    cs::cancel_finish(start_up);
    grmtd_pm.pref->wait_entered();
    grmtd_pm.tid = grmtd_pm.pref->tid();
}

// Tells the parent of the readiness (not under a debugger), then builds the agent list
// unless a stop came first, and gives each monitor with an agent its initial result.
void build_agents(pid_t ppid) {
    int ret;
    if (grmparam.bdebug == 0 && ppid > 0) {
        kill(ppid, SIGUSR1);
        RMLOG(4, "reply initialized. (ppid=%d)", ppid);
    }
    if (!stop_accepted()) {
        if ((ret = rm_agents_build()) != 0) {
            if (ret != 6 || agentinfo_f == nullptr) fail_running(ret);
            g_exit = ret;
        }
    }
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        m->rsc.actmonflag = -1;
        if (rm_agent_find(m->rsc.sztype) == nullptr) continue;
        if ((ret = shmrm_setmonret(m->rsc.sztype, m->rsc.szname, 100)) != 0) {
            RMLOG(2, "shmrm_setmonret() failed. (type=%s name=%s ret=%d)", m->rsc.sztype,
                  m->rsc.szname, ret);
            m->rsc.actmonflag = 0;
        }
    }
}

// The RC notice thread, then the NM notice thread, waited for until it has the boot wait's
// result.
void start_notice_threads() {
    if (rm_start_thread(grmtd_rc, rm_wait_rcnotice, nullptr, "RC") != 0) {
        RMEVENT(rm_ev::start_failed, 6, "Failed to creating thread.");
        fail_running(6);
    }

    int bootw = rm_settings()->conf.nbootw + 20;
    pthread_mutex_lock(&grmnmmtx);
    grmnmdone = 0;
    if (rm_start_thread(grmtd_nm, rm_wait_nmnotice, &bootw, "NM") != 0) {
        pthread_mutex_unlock(&grmnmmtx);
        RMEVENT(rm_ev::start_failed, 6, "Failed to creating thread.");
        fail_running(6);
    }
    while (grmnmdone == 0) pthread_cond_wait(&grmnmcond, &grmnmmtx);
    pthread_mutex_unlock(&grmnmmtx);
    // Past the result the thread only logs and leaves; nothing of it may run on into the end
    // of the process.
    rm_thread_drop(grmtd_nm);
    grmtd_nm.tid = 0;
}

// The error-log manager, the message-receive monitors, the registry and the internal
// communication; only the thread and the communication are required.
void start_services() {
    int ret;
    if (rm_start_thread(grmtd_elog, rm_elog_manager, nullptr, "ELOG") != 0) {
        RMEVENT(rm_ev::start_failed, 6, "Failed to creating thread.");
        fail_running(6);
    }
    if ((ret = mm_init()) != 0) {
        RMLOG(1, "mm_init() failed. (ret=%d)", ret);
    } else {
        RMLOG(4, "mm_init() success.");
    }
    if ((ret = reg_init(RM_TYPE)) != 0) {
        RMLOG(1, "reg_init() failed. (ret=%d)", ret);
    } else {
        int zero = 0;
        if ((ret = reg_reset(RM_TYPE, rm_settings()->regpol.file, 1, 4, &zero,
                             rm_settings()->regpol.reset)) != 0)
            RMLOG(1, "reg_reset() failed. (ret=%d)", ret);
    }
    if ((ret = apicl_init(RM_TYPE)) != 0) {
        RMLOG(1, "apicl_init() failed. (%#x)", ret);
        RMEVENT(rm_ev::start_failed, ret, "Failed to initializing internal communication.");
        fail_running(6);
    }
    if ((ret = apicl_settout(86400)) != 0) {
        RMLOG(1, "apicl_settout() failed. (%#x)", ret);
        RMEVENT(rm_ev::start_failed, ret, "Failed to setting internal communication timeout.");
        fail_running(6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    cs::ignore_daemon_signals(false);
    // Only the error-log manager takes the reset timer's SIGALRM; every thread inherits
    // this mask.
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
    open_log();
    const pid_t ppid = check_start();
    rm_getopt(argc, argv);
    const std::size_t start_up = attach_and_configure();
    decide_mode();
    start_pm_notice_thread(start_up);

    build_agents(ppid);
    if (stop_accepted()) join_notice_thread();
    start_notice_threads();
    if (stop_accepted()) join_notice_thread();
    start_services();
    pthread_mutex_lock(&grmstopmtx);
    if (gbrmend.load() == 0) {
        start_monitors();
        gbrmreactmid.store(0);
    }
    pthread_mutex_unlock(&grmstopmtx);
    cs::release_start_up_pages();
    join_notice_thread();
}
