// moxnm: start modes, the start of the supervised processes and threads in order, and the
// end of the process once the action thread has carried out the stop sequence.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "apicl.h"
#include "cs_daemon.h"
#include "cs_signals.h"
#include "cs_worker.h"
#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

namespace {

// Waits on a start handshake: three one-second waits for the thread's signal.
void wait_thread_start(pthread_mutex_t* mutex, pthread_cond_t* cond, const char* ready,
                       const char* waiting) {
    for (int i = 0; i < 3; ++i) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (pthread_cond_timedwait(cond, mutex, &until) == 0) {
            NMLOG(4, "%s", ready);
            return;
        }
        NMLOG(4, "%s", waiting);
    }
}

// One of main's threads, joined at the end; the join's log line carries the body's result.
struct Thread {
    cs::Worker worker;
    const char* result = nullptr;

    bool start(void* (*body)(void*), void* arg, const char* name) {
        // The attributes only to take the stack size the way every thread of nm takes it,
        // with its log lines.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        setstacksz(&attr);
        cs::WorkerOptions options;
        if (g_nm.pol.thstacksz != 0) pthread_attr_getstacksize(&attr, &options.stack_size);
        pthread_attr_destroy(&attr);
        int ret = worker.start(
            [this, body, arg](cs::Worker&) { result = static_cast<const char*>(body(arg)); },
            options);
        if (ret != 0) {
            NMLOG(1, "pthread_create(%s) failed(ret:%d,errno:%d)", name, ret, errno);
            return false;
        }
        return true;
    }
    void join(const char* name) {
        if (!worker.joinable()) return;
        worker.join();
        NMLOG(4, "%s joined(%s)", name, result ? result : "");
    }
};

int np_mode() {
    nm_loginit(&phnmlog);
    NMLOG(4, "nm(npproc) starting");
    int ret = nm_npmain();
    if (ret != 0) NMLOG(1, "nm_npmain() failed(%d)", ret);
    NMLOG(4, "nm(npproc) shutting down");
    nm_logterm();
    return ret;
}

void read_hostname() {
    char host[256] = {};
    if (!cs::short_host_name(host)) {
        NMLOG(1, "gethostname() failed(errno:%d) -> use localhost", errno);
        std::strcpy(host, "localhost");
    }
    std::memcpy(g_nm.myname, host, sizeof g_nm.myname);
    NMLOG(4, "hostname:%s", g_nm.myname);
}

void stop_leftovers() {
    if (int ret = killhbproc(); ret != 0) NMLOG(1, "killhbproc() failed(ret:%d)", ret);
    if (int ret = killnpproc(); ret != 0) NMLOG(1, "killnpproc() failed(ret:%d)", ret);
}

// First start of every heartbeat type, one after the other, each waited for its readiness.
void start_supervisors(nm_typelist* types) {
    for (int i = 0; i < g_nm.typenum; ++i) {
        nm_typelist& t = types[i];
        if (!t.exist) continue;
        cs::on_signal(SIGUSR1, usr1_recv);
        pthread_attr_init(&t.pattr);
        setstacksz(&t.pattr);
        int ret = pthread_create(&t.pth, &t.pattr, execproc, &t);
        if (ret != 0) {
            NMLOG(1, "pthread_create(%s) failed(ret:%d,errno:%d)", t.type, ret, errno);
            pthread_attr_destroy(&t.pattr);
        } else {
            t.pth_started = true;
            bool ready = false;
            for (int step = 0; step < t.initwait * 10 && !ready; ++step) {
                ready = bstart != 0 && t.pid != 0;
                if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (ready || (bstart != 0 && t.pid != 0))
                NMLOG(4, "bstart is TRUE:initialized(%s)", t.type);
            else
                NMLOG(1, "initialize(%s) timeout", t.type);
        }
        cs::on_signal(SIGUSR1, nullptr);
        bstart = 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    cs::ignore_daemon_signals(true);
    // Readiness of the supervised programs, and the np process's stop request.
    cs::take_signals_in_one_thread({SIGUSR1});
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--gdb") == 0) g_nm.gdbflag = 1;
        if (strcasecmp(argv[i], "--np") == 0) g_nm.npflag = 1;
    }
    if (g_nm.npflag) return np_mode();

    if (xmllib_init("nm") != 0) return 7;
    cs::at_finish([](int&) { xmllib_term(); });
    if (xmllib_load_config() != 0) cs::finish(9);
    const auto config = cs::at_finish([](int&) { xmllib_unload_config(); });
    nm_loginit(&phnmlog);
    cs::at_finish([](int&) {
        NMLOG(4, "nm shutting down");
        nm_logterm();
    });
    NMLOG(4, "nm starting");
    read_hostname();

    int ret = checkexec();
    if (ret == 55) {
        NMLOG(1, "parent is not pm");
        cs::finish(55);
    }
    if (ret != 0) NMLOG(1, "checkexec() failed(ret:%d)", ret);
    if ((ret = attachipc()) != 0) cs::finish(ret);

    int actstat = 1;
    if (shmcm_getactstat(&actstat) != 0) actstat = 1;
    int act = NM_ACT_UNKNOWN;
    char acttype[32] = {};
    if (shmcm_getaction(&act, acttype, nullptr) != 0) act = NM_ACT_UNKNOWN;
    bool need_bootwait = true;
    if (actstat == 2) {
        NMLOG(4, "nm recovery(START_END)");
        int bw = 1;
        if (shmnm_getwaitstat(&bw) != 0) bw = 1;
        if (bw == 1) need_bootwait = false;
        stop_leftovers();
        g_nm.brestart = 1;
    } else if (actstat == 3) {
        NMLOG(4, "nm recovery(STOP_START)");
        stop_leftovers();
        detachipc();
        cs::finish(0);
    }

    nm_nodelist nodes;
    const bool resume = is_resume_action(act) || g_nm.brestart;
    if (resume && !g_nm.brestart) stop_leftovers();
    ret = resume ? loadnode_resume(&nodes) : loadnode(&nodes);
    if (ret != 0) {
        NMLOG(1, "%s() failed(ret:%d)", resume ? "loadnode_resume" : "loadnode", ret);
        detachipc();
        cs::finish(ret);
    }
    nm_typearray types;
    ret = resume ? loadrsc_resume(&types) : loadrsc(&types);
    if (ret != 0) {
        NMLOG(1, "%s() failed(ret:%d)", resume ? "loadrsc_resume" : "loadrsc", ret);
        detachipc();
        cs::finish(ret);
    }
    g_nm.ptypelist = types.get();
    for (int i = 0; i < g_nm.typenum; ++i) {
        if ((ret = loadhbtinfo(types[i])) != 0) {
            NMLOG(1, "loadhbtinfo(%s) failed(ret:%d)", types[i].type, ret);
            detachipc();
            cs::finish(ret);
        }
    }
    if ((ret = loadmypol(types.get(), g_nm.typenum)) != 0)
        NMLOG(1, "loadmypol() failed(ret:%d)", ret);
    if ((ret = loadalert(&g_nm.palttypelist)) != 0)
        NMLOG(1, "loadalert() failed(ret:%d): ignore", ret);
    if ((ret = existnprsc(&g_nm.exist_np)) != 0) {
        NMLOG(1, "existnprsc() failed(ret:%d)", ret);
        g_nm.exist_np = 0;
    }
    if (!g_nm.exist_np) NMLOG(4, "no NP resource");
    cs::cancel_finish(config);
    if ((ret = xmllib_unload_config()) != 0) NMLOG(1, "xmllib_unload_config() failed(ret:%d)", ret);
    if ((ret = apicl_init("nm")) != 0) NMLOG(1, "apicl_init() failed(ret:0x%08x). ignore.", ret);
    NMLOG(4, "nm initialized");

    if (!g_nm.gdbflag && !g_nm.brestart) kill(getppid(), SIGUSR1);
    for (int i = 0; i < g_nm.typenum; ++i) {
        if ((ret = shmnm_setpinfo(types[i].type, 0)) != 0)
            NMLOG(1, "shmnm_setpinfo(%s,0) failed(ret:%d)", types[i].type, ret);
    }

    Thread stat_thread;
    pthread_mutex_lock(&g_nm.smutex);
    if (stat_thread.start(checkstat, nodes.get(), "checkstat"))
        wait_thread_start(&g_nm.smutex, &g_nm.scond, "checkstat thread initialized",
                          "waiting checkstat thread initialize");
    pthread_mutex_unlock(&g_nm.smutex);

    start_supervisors(types.get());

    Thread np_thread;
    if (g_nm.exist_np) {
        pthread_mutex_lock(&g_nm.npmutex);
        if (np_thread.start(execnpproc, nullptr, "execnpproc"))
            wait_thread_start(&g_nm.npmutex, &g_nm.npcond, "npproc thread initialized",
                              "waiting npproc thread initialize");
        pthread_mutex_unlock(&g_nm.npmutex);
    }

    Thread bwait_thread;
    if (need_bootwait) {
        g_nm.bwaiting = 1;
        g_nm.bbwaitth = 1;
        pthread_mutex_lock(&g_nm.bmutex);
        if (bwait_thread.start(bootwait, nodes.get(), "bootwait")) {
            wait_thread_start(&g_nm.bmutex, &g_nm.bcond, "bootwait thread initialized",
                              "waiting bootwait thread initialize");
        } else {
            g_nm.bwaiting = 0;
            g_nm.bbwaitth = 0;
        }
        pthread_mutex_unlock(&g_nm.bmutex);
    } else {
        for (int i = 0; i < g_nm.typenum; ++i) {
            int pid = types[i].pid;
            if (pid == 0) {
                NMLOG(1, "not start(%s)?", types[i].type);
                continue;
            }
            NMLOG(4, "send SIGUSR2(ERROR) -> TYPE:%s,PID:%d", types[i].type, pid);
            kill(pid, SIGUSR2);
        }
        g_nm.bwaiting = 0;
        g_nm.bbwaitth = 0;
    }

    Thread act_thread;
    act_thread.start(checkact, types.get(), "checkact");
    cs::release_start_up_pages();

    bwait_thread.join("bootwait");
    np_thread.join("execnpproc");
    for (int i = g_nm.typenum - 1; i >= 0; --i) {
        nm_typelist& t = types[i];
        if (!t.pth_started) continue;
        void* result = nullptr;
        if ((ret = pthread_join(t.pth, &result)) != 0)
            NMLOG(1, "pthread_join(%s) failed(ret:%d)", t.type, ret);
        else
            NMLOG(4, "execproc(%s) joined(%s)", t.type,
                  result ? static_cast<const char*>(result) : "");
        pthread_attr_destroy(&t.pattr);
    }
    stat_thread.join("checkstat");
    act_thread.join("checkact");

    setoffline(nodes.get());
    for (int i = 0; i < g_nm.typenum; ++i) shmnm_setpinfo(types[i].type, 0);
    if ((ret = apicl_term("nm")) != 0) NMLOG(1, "apicl_term() failed(ret:0x%08x)", ret);
    join_commerr_threads(nodes.get());
    wait_alert_threads(10);
    detachipc();
    g_nm.ptypelist = nullptr;
    types.reset();
    nodes.reset();
    g_nm.palttypelist.clear();
    if ((ret = setnmendtime()) != 0) NMLOG(1, "setnmendtime() failed(ret:%d)", ret);
    // The end time's delivery runs on a library worker that must not outlive the process.
    if ((ret = apicl_wait_async(10)) != 0) NMLOG(1, "apicl_wait_async() failed(ret:0x%08x)", ret);
    return cs::run_finish_steps(0);
}
