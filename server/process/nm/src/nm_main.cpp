// moxnm: start modes, the start of the supervised processes and threads in order, and the
// end of the process once the action thread has carried out the stop sequence.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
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
        if (nm_pol()->thstacksz != 0) pthread_attr_getstacksize(&attr, &options.stack_size);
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
// The readiness handler and flag are one for all types: a supervisor's restart of a program
// that ended meanwhile waits on the same lock, so it neither clears the handler nor takes
// the readiness of the type being started here; a late readiness of a type whose wait
// ended does not count for the next either.
void start_supervisors(nm_typelist* types) {
    for (int i = 0; i < g_nm.typenum; ++i) {
        nm_typelist& t = types[i];
        if (!t.exist) continue;
        pthread_mutex_lock(&g_nm.recovermtx);
        cs::on_signal_from(SIGUSR1, usr1_recv);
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
                ready = t.pid != 0 && bstart == t.pid;
                if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (ready || (t.pid != 0 && bstart == t.pid))
                NMLOG(4, "bstart is TRUE:initialized(%s)", t.type);
            else
                NMLOG(1, "initialize(%s) timeout", t.type);
        }
        cs::on_signal(SIGUSR1, nullptr);
        bstart = 0;
        pthread_mutex_unlock(&g_nm.recovermtx);
    }
}

// Reads the command line: "--gdb" keeps the parent unsignalled, "--np" makes this process
// the np worker.
void read_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--gdb") == 0) g_nm.gdbflag = 1;
        if (strcasecmp(argv[i], "--np") == 0) g_nm.npflag = 1;
    }
}

// Opens the configuration and the log, both released at the end; the returned step unloads
// the configuration until the loading below is done with it.
std::size_t open_configuration() {
    if (xmllib_init("nm") != 0) cs::finish(7);
    cs::at_finish([](int&) { xmllib_term(); });
    if (xmllib_load_config() != 0) cs::finish(9);
    const std::size_t config = cs::at_finish([](int&) { xmllib_unload_config(); });
    nm_loginit(&phnmlog);
    cs::at_finish([](int&) {
        NMLOG(4, "nm shutting down");
        nm_logterm();
    });
    NMLOG(4, "nm starting");
    read_hostname();
    return config;
}

// Only the process manager may start nm; the cluster segments must exist.
void attach_to_cluster() {
    int ret = checkexec();
    if (ret == 55) {
        NMLOG(1, "parent is not pm");
        cs::finish(55);
    }
    if (ret != 0) NMLOG(1, "checkexec() failed(ret:%d)", ret);
    if ((ret = attachipc()) != 0) cs::finish(ret);
}

struct Mode {
    bool resume = false;  // the node and type lists come from the segments
    bool need_bootwait = true;
};

// The mode of this run from the state a previous instance left: restart (re-adoption),
// an interrupted stop (ends here), resume or normal. Leftover programs of a previous run are
// stopped before anything new starts.
Mode decide_mode() {
    int actstat = 1;
    if (shmcm_getactstat(&actstat) != 0) actstat = 1;
    int act = NM_ACT_UNKNOWN;
    char acttype[32] = {};
    if (shmcm_getaction(&act, acttype, nullptr) != 0) act = NM_ACT_UNKNOWN;
    Mode mode;
    if (actstat == 2) {
        NMLOG(4, "nm recovery(START_END)");
        int bw = 1;
        if (shmnm_getwaitstat(&bw) != 0) bw = 1;
        if (bw == 1) mode.need_bootwait = false;
        stop_leftovers();
        g_nm.brestart = 1;
    } else if (actstat == 3) {
        NMLOG(4, "nm recovery(STOP_START)");
        stop_leftovers();
        detachipc();
        cs::finish(0);
    }
    mode.resume = is_resume_action(act) || g_nm.brestart;
    if (mode.resume && !g_nm.brestart) stop_leftovers();
    return mode;
}

[[noreturn]] void fail_loading(int ret) {
    detachipc();
    cs::finish(ret);
}

// Reads the nodes, heartbeat types and policies, then lets the configuration go.
void load_configuration(const Mode& mode, std::size_t config, nm_nodelist& nodes,
                        nm_typearray& types) {
    int ret = mode.resume ? loadnode_resume(&nodes) : loadnode(&nodes);
    if (ret != 0) {
        NMLOG(1, "%s() failed(ret:%d)", mode.resume ? "loadnode_resume" : "loadnode", ret);
        fail_loading(ret);
    }
    ret = mode.resume ? loadrsc_resume(&types) : loadrsc(&types);
    if (ret != 0) {
        NMLOG(1, "%s() failed(ret:%d)", mode.resume ? "loadrsc_resume" : "loadrsc", ret);
        fail_loading(ret);
    }
    g_nm.ptypelist = types.get();
    for (int i = 0; i < g_nm.typenum; ++i) {
        if ((ret = loadhbtinfo(types[i])) != 0) {
            NMLOG(1, "loadhbtinfo(%s) failed(ret:%d)", types[i].type, ret);
            fail_loading(ret);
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
}

// Tells the process manager that nm is up (not on a re-adoption, where nothing waits for
// it) and marks every heartbeat program as not running yet.
void announce_initialized(const nm_typearray& types) {
    if (!g_nm.gdbflag && !g_nm.brestart) kill(getppid(), SIGUSR1);
    for (int i = 0; i < g_nm.typenum; ++i) {
        if (int ret = shmnm_setpinfo(types[i].type, 0); ret != 0)
            NMLOG(1, "shmnm_setpinfo(%s,0) failed(ret:%d)", types[i].type, ret);
    }
}

struct MainThreads {
    Thread stat;
    Thread np;
    Thread bootwait;
    Thread act;
};

// The boot wait runs on its own thread; without one (a restart after it ended) every
// heartbeat program is told at once that it is over.
void start_boot_wait(Thread& thread, const Mode& mode, nm_nodestat* nodes,
                     const nm_typearray& types) {
    if (mode.need_bootwait) {
        g_nm.bwaiting = 1;
        g_nm.bbwaitth = 1;
        pthread_mutex_lock(&g_nm.bmutex);
        if (thread.start(bootwait, nodes, "bootwait")) {
            wait_thread_start(&g_nm.bmutex, &g_nm.bcond, "bootwait thread initialized",
                              "waiting bootwait thread initialize");
        } else {
            g_nm.bwaiting = 0;
            g_nm.bbwaitth = 0;
        }
        pthread_mutex_unlock(&g_nm.bmutex);
        return;
    }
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

// Status check, heartbeat supervisors, np, boot wait and action thread, in this order.
void start_threads(MainThreads& threads, const Mode& mode, nm_nodestat* nodes,
                   const nm_typearray& types) {
    pthread_mutex_lock(&g_nm.smutex);
    if (threads.stat.start(checkstat, nodes, "checkstat"))
        wait_thread_start(&g_nm.smutex, &g_nm.scond, "checkstat thread initialized",
                          "waiting checkstat thread initialize");
    pthread_mutex_unlock(&g_nm.smutex);

    start_supervisors(types.get());

    if (g_nm.exist_np) {
        pthread_mutex_lock(&g_nm.npmutex);
        if (threads.np.start(execnpproc, nullptr, "execnpproc"))
            wait_thread_start(&g_nm.npmutex, &g_nm.npcond, "npproc thread initialized",
                              "waiting npproc thread initialize");
        pthread_mutex_unlock(&g_nm.npmutex);
    }

    start_boot_wait(threads.bootwait, mode, nodes, types);
    threads.act.start(checkact, types.get(), "checkact");
}

// The action thread ends the others through the stop sequence; the action thread goes last.
void join_threads(MainThreads& threads, const nm_typearray& types) {
    threads.bootwait.join("bootwait");
    threads.np.join("execnpproc");
    for (int i = g_nm.typenum - 1; i >= 0; --i) {
        nm_typelist& t = types[i];
        if (!t.pth_started) continue;
        void* result = nullptr;
        if (int ret = pthread_join(t.pth, &result); ret != 0)
            NMLOG(1, "pthread_join(%s) failed(ret:%d)", t.type, ret);
        else
            NMLOG(4, "execproc(%s) joined(%s)", t.type,
                  result ? static_cast<const char*>(result) : "");
        pthread_attr_destroy(&t.pattr);
    }
    threads.stat.join("checkstat");
    threads.act.join("checkact");
}

// Marks the nodes offline, lets the cluster go and records the end time.
void end_of_run(nm_nodelist& nodes, nm_typearray& types) {
    setoffline(nodes.get());
    for (int i = 0; i < g_nm.typenum; ++i) shmnm_setpinfo(types[i].type, 0);
    int ret;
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
}

}  // namespace

int main(int argc, char** argv) {
    cs::ignore_daemon_signals(true);
    // Readiness of the supervised programs, and the np process's stop request.
    cs::take_signals_in_one_thread({SIGUSR1});
    read_arguments(argc, argv);
    if (g_nm.npflag) return np_mode();

    const std::size_t config = open_configuration();
    attach_to_cluster();
    const Mode mode = decide_mode();
    nm_nodelist nodes;
    nm_typearray types;
    load_configuration(mode, config, nodes, types);
    announce_initialized(types);

    MainThreads threads;
    start_threads(threads, mode, nodes.get(), types);
    cs::release_start_up_pages();
    join_threads(threads, types);
    end_of_run(nodes, types);
    return cs::run_finish_steps(0);
}
