// moxrc: start-up in a fixed order (each step with its own exit code), the readiness
// signal to the process manager, the node-map watcher, the main loop that waits for a
// relayed action, and the release of exactly what the start-up acquired.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api.h"
#include "cpuctrl.h"
#include "cs_daemon.h"
#include "cs_run.h"
#include "cs_worker.h"
#include "gmint.h"
#include "grpmgr.h"
#include "moxipc.h"
#include "moxreg.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// What the start-up acquired, so that the end releases exactly that.
enum Step {
    kXmlInit,
    kPolicyRc,
    kConfig,
    kTrace,
    kPolicyAll,
    kPolicyCluster,
    kPolicyEvent,
    kPolicyKv,
    kPolicyPm,
    kPolicyNm,
    kPolicyRm,
    kPolicyJra,
    kPolicyApisv,
    kPolicyTrnsv,
    kPolicyReg,
    kPolicyMdagent,
    kPolicyMddriver,
    kPolicyVuvadi,
    kPolicyWebalert,
    kPolicyHaltp,
    kPolicyMail,
    kPolicyHeartbeat,
    kPolicyNp,
    kPolicyMonitor,
    kPolicyResource,
    kShmcm,
    kShmnm,
    kShmrm,
    kShmevt,
    kShmosm,
    kSem,
    kGrpmgr,
    kApi,
    kSrvmap,
    kGmthrd,
    kWatcher,
    kReg,
    kStepCount
};

std::bitset<kStepCount> done;
bool loop_entered = false;
bool gdb = false;
pthread_t watcher;

struct Policy {
    const char* name;
    Step step;
    int exit_code;  // 0: optional
};

const Policy kPolicies[] = {
    {"all", kPolicyAll, 16},
    {"cluster", kPolicyCluster, 37},
    {"event", kPolicyEvent, 35},
    {"kv4400m", kPolicyKv, 36},
    {"pm", kPolicyPm, 17},
    {"nm", kPolicyNm, 18},
    {"rm", kPolicyRm, 19},
    {"jra", kPolicyJra, 41},
    {"apisv", kPolicyApisv, 20},
    {"trnsv", kPolicyTrnsv, 21},
    {"reg", kPolicyReg, 0},
    {"mdagent", kPolicyMdagent, 0},
    {"mddriver", kPolicyMddriver, 0},
    {"vuvadi", kPolicyVuvadi, 0},
    {"webalert", kPolicyWebalert, 0},
    {"haltp", kPolicyHaltp, 0},
    {"mail", kPolicyMail, 0},
};

struct Category {
    const char* name;
    Step step;
    int exit_code;
};

const Category kCategories[] = {
    {"heartbeat", kPolicyHeartbeat, 22},
    {"networkpartition", kPolicyNp, 22},
    {"monitor", kPolicyMonitor, 23},
    {"resource", kPolicyResource, 24},
};

void set_dispositions() {
    for (int sig = 1; sig <= 30; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        bool dfl = sig == SIGILL || sig == SIGABRT || sig == SIGFPE || sig == SIGSEGV ||
                   sig == SIGTERM || sig == SIGCHLD || sig == SIGCONT;
        signal(sig, dfl ? SIG_DFL : SIG_IGN);
    }
}

// SIGTERM with its sender logged: the handler only stores the information and wakes the
// writer thread, which may take the log lock and read /proc.
siginfo_t term_info;
int term_pipe[2] = {-1, -1};

void rc_sig_handler(int, siginfo_t* info, void*) {
    term_info = *info;
    char one = 1;
    (void)!write(term_pipe[1], &one, 1);
}

cs::Worker term_worker;

// A zero byte instead of the handler's one is the end of the run.
void term_writer(cs::Worker&) {
    char c = 0;
    ssize_t n = 0;
    while ((n = read(term_pipe[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && c == 0) return;
    const siginfo_t& i = term_info;
    RCTR(1, "GET SIGNAL: signo(%d),errno(%d),code(%d)", i.si_signo, i.si_errno, i.si_code);
    RCTR(1, "          : pid(%d),uid(%d),status(0x%#x)", static_cast<int>(i.si_pid),
         static_cast<int>(i.si_uid), static_cast<unsigned>(i.si_status));
    RCTR(1, "          : utime(%d),stime(%d)", static_cast<int>(i.si_utime),
         static_cast<int>(i.si_stime));
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/%d/exe", static_cast<int>(i.si_pid));
    const std::string exe = cs::process_exe(i.si_pid);
    if (exe.empty())
        RCTR(1, "readlink(%s) failed(errno=%d).", proc, errno);
    else
        RCTR(1, "          : exe(%s)", exe.substr(0, 1023).c_str());
    _exit(100);
}

void install_term_handler() {
    if (pipe2(term_pipe, O_CLOEXEC) != 0) {
        RCTR(1, "pipe() failed(%d).", errno);
        return;
    }
    if (int e = term_worker.start(term_writer); e != 0) {
        RCTR(1, "pthread_create(term_writer) failed(%d).", e);
        return;
    }
    struct sigaction sa {};
    sa.sa_sigaction = rc_sig_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

void stop_term_writer() {
    if (!term_worker.joinable()) return;
    const char zero = 0;
    (void)!write(term_pipe[1], &zero, 1);
    term_worker.join();
}

void release(int& code) {
    // Threads that outlive their starters use the segments, the settings and the log: the
    // stop the daemon requested itself, a level change that outlived its time-out, the
    // ratio countdown, the group workers and kicks no caller waits for, the broadcasts'
    // talks, the peers' times, the error-log collections.
    rc_api_stop_join();
    rc_gmint_cpufreq_join();
    rc_gmint_ratio_join();
    rc_gmint_owned_join();
    rc_gmint_bcast_join();
    rc_print_srvtime_join();
    rc_cmdelog_join();
    if (done[kGrpmgr]) {
        int ret = rc_grpmgr_term();
        if (ret != 0 && code == 0) code = 1;
    }
    if (rc_settings()->em_use == 1 && rc_grp_emstop != 0) code = 1;
    if (done[kApi]) rc_api_term();
    if (done[kGmthrd]) {
        if (rc_suspend == 0) rc_setregterm(code == 0 ? 1 : 0);
        rc_gmthrd_term();
    }
    rc_free_grpprevsrvlist();
    rc_free_autonomiclist();
    if (done[kReg]) reg_term("rc");
    if (done[kSrvmap]) {
        rc_free_srvmap(rc_srv_map);
        rc_srv_map = nullptr;
    }
    for (int i = static_cast<int>(std::size(kCategories)) - 1; i >= 0; --i)
        if (done[kCategories[i].step]) rc_unload_policies(kCategories[i].name);
    for (int i = static_cast<int>(std::size(kPolicies)) - 1; i >= 0; --i)
        if (done[kPolicies[i].step]) xmllib_unload_policy(kPolicies[i].name);
    if (done[kConfig]) xmllib_unload_config();
    if (done[kPolicyRc]) xmllib_unload_policy("rc");
    if (done[kSem]) sem_detach();
    if (done[kShmosm]) shmosm_detach();
    if (done[kShmevt]) shmevt_detach();
    if (done[kShmrm]) shmrm_detach();
    if (done[kShmnm]) {
        if (loop_entered) shmnm_setwaitstat(3);
        shmnm_detach();
    }
    if (done[kShmcm]) shmcm_detach();
    RCTR(4, "exit code is %d", code);
    stop_term_writer();
    if (done[kTrace]) rc_trace_close();
    if (done[kXmlInit]) xmllib_term();
}

// In resume mode the process manager waits for the readiness signal even on a failure.
[[noreturn]] void fail_resume_aware(int code) {
    if (rc_resume != 0) {
        kill(getppid(), SIGUSR1);
        rc_sleep_ms(1000);
    }
    cs::finish(code);
}

int attach(Step step, int (*fn)(), const char* call, int code) {
    int ret = fn();
    if (ret != 0) {
        RCTR(1, "%s() failed(%#x).", call, static_cast<unsigned>(ret));
        cs::finish(code);
    }
    done[step] = true;
    return 0;
}

void main_loop(int& code) {
    unsigned int interval =
        static_cast<unsigned int>(rc_settings()->hchkintv) * static_cast<unsigned int>(rc_tckconf);
    unsigned int last = static_cast<unsigned int>(xmllib_times(nullptr));
    if (rc_settings()->hchkuse != 0) {
        if (int ret = shmcm_sethealthcheck("rc", static_cast<int>(last)); ret != 0)
            RCTR(1, "shmcm_sethealthcheck() failed(%d). ignore.", ret);
        RCTR(4, "sethealthcheck(0x%lx).", static_cast<unsigned long>(last));
    }
    loop_entered = true;
    for (;;) {
        int sem = sem_wait_rcnotice(0);
        if (rc_main_end != 0 && rc_srv_end == 0) {
            RCTR(1, "rc_main() failed.");
            code = 1;
            break;
        }
        if (rc_settings()->hchkuse != 0) {
            unsigned int now = static_cast<unsigned int>(xmllib_times(nullptr));
            if (rc_ticks_passed(now, last, interval)) {
                if (int ret = shmcm_sethealthcheck("rc", static_cast<int>(now)); ret != 0)
                    RCTR(1, "shmcm_sethealthcheck() failed(%d). ignore.", ret);
                last = now;
            }
        }
        if (sem != 0) {
            if (sem != 10)
                RCTR(1, "sem_wait_rcnotice() failed(%#x). ignore.", static_cast<unsigned>(sem));
            rc_sleep_ms(1000);
            continue;
        }
        int action = 0;
        char type[32] = "";
        char name[32] = "";
        if (int ret = shmcm_getaction(&action, type, name); ret != 0) {
            RCTR(1, "shmcm_getaction() failed(%#x).", static_cast<unsigned>(ret));
            continue;
        }
        const char* text = nullptr;
        int mode = rc_action_mode(action, &text);
        if (mode == 0) {
            RCTR(4, "shmcm_getaction is %#x. ignore.", static_cast<unsigned>(action));
            continue;
        }
        RCTR(4, "%s", text);
        rc_shutdown_mode = mode;
        rc_suspend = mode == 4 ? 1 : 0;
        rc_srv_end = 1;
        break;
    }
    if (int ret = shmnm_setwaitstat(2); ret != 0)
        RCTR(2, "failed to set STDNWAIT_START (%#x), ignore", static_cast<unsigned>(ret));
    if (int ret = pthread_join(watcher, nullptr); ret != 0)
        RCTR(1, "pthread_join() failed(%d).", ret);
}

// The configuration, the daemon's own policy and its trace: before the trace is open
// nothing can be told, so these end the run with their code alone.
void open_configuration() {
    if (xmllib_init("rc") != 0) cs::finish(11);
    done[kXmlInit] = true;
    if (xmllib_load_policy("rc") != 0) cs::finish(12);
    done[kPolicyRc] = true;
    if (xmllib_load_config() != 0) cs::finish(13);
    done[kConfig] = true;
    if (rc_trace_open() != 0) cs::finish(14);
    done[kTrace] = true;
}

// The tick rate the timers count in, the starter (only the process manager may start the
// daemon) and the name this server goes by.
void read_machine_facts() {
    long tck = cs::tick_rate();
    if (tck <= 0) {
        rc_tckconf = 100;
        RCTR(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, rc_tckconf);
    } else {
        rc_tckconf = static_cast<int>(tck);
        RCTR(4, "sysconf(_SC_CLK_TCK) -> %d", rc_tckconf);
    }
    if (int ret = rc_check_exec(); ret != 0) {
        RCTR(1, "rc_check_exec() failed(%d).", ret);
        RCTR(1, "parent is not pm.");
        cs::finish(39);
    }
    if (!cs::short_host_name(rc_localsrvname)) {
        RCTR(1, "gethostname() failed(%d).", errno);
        cs::finish(15);
    }
}

// The other daemons' policies (the optional ones only warn when missing), then the
// categories' policies, and the registry.
void load_policies() {
    for (const Policy& p : kPolicies) {
        int ret = xmllib_load_policy(p.name);
        if (ret == 0) {
            done[p.step] = true;
        } else if (p.exit_code != 0) {
            RCTR(1, "xmllib_load_policy(%s) failed.", p.name);
            cs::finish(p.exit_code);
        } else {
            RCTR(2, "xmllib_load_policy() failed. (ret=%d type=%s)", ret, p.name);
        }
    }
    for (const Category& c : kCategories) {
        int ret = rc_load_policies(c.name);
        if (ret != 0) {
            RCTR(1, "rc_load_policies() failed. (ret=%d type=%s)", ret, c.name);
            cs::finish(c.exit_code);
        }
        done[c.step] = true;
    }

    // The registry holds the isolate flag; without it the flag is only not written.
    if (int ret = reg_init("rc"); ret == 0)
        done[kReg] = true;
    else
        RCTR(2, "reg_init() failed(%d).", ret);
}

// The cluster's segments and semaphores; the OS-monitor segment exists only where its
// monitor is set up.
void attach_segments() {
    attach(kShmcm, shmcm_attach, "shmcm_attach", 25);
    attach(kShmnm, shmnm_attach, "shmnm_attach", 26);
    attach(kShmrm, shmrm_attach, "shmrm_attach", 27);
    attach(kShmevt, shmevt_attach, "shmevt_attach", 27);
    if (int ret = shmosm_attach(); ret == 0) {
        done[kShmosm] = true;
    } else if (ret == 27) {
        RCTR(8, "not exist shmosm");
    } else {
        RCTR(1, "shmosm_attach() failed(%#x).", static_cast<unsigned>(ret));
        cs::finish(42);
    }
    attach(kSem, sem_attach, "sem_attach", 28);
}

// Resume or normal mode, from the action the process manager left in the common segment.
void decide_mode() {
    int action = 0;
    char type[32] = "";
    if (int ret = shmcm_getaction(&action, type, nullptr); ret != 0) {
        RCTR(1, "shmcm_getaction() failed(%#x).", static_cast<unsigned>(ret));
        cs::finish(29);
    }
    if (action == 0x1000005 || action == 0x2000005) {
        RCTR(4, "resume mode!");
        rc_resume = 1;
    } else {
        RCTR(4, "normal mode! (%#x)", static_cast<unsigned>(action));
        rc_resume = 0;
    }
}

// The whole configuration's check, told in the extra trace as well.
void check_configuration() {
    rc_trace_open_ex();
    if (int ret = rc_check_xml(); ret != 0) {
        RCTR(1, "rc_check_xml() failed(%#x).", static_cast<unsigned>(ret));
        rc_trace_close_ex();
        fail_resume_aware(30);
    }
    RCTR(4, "xml is okay!");
    rc_trace_close_ex();
}

// The group manager, the API, the server map and the group threads, in this order.
void start_managers() {
    if (int ret = rc_grpmgr_init(); ret != 0) {
        RCTR(1, "rc_grpmgr_init() failed(%#x).", static_cast<unsigned>(ret));
        fail_resume_aware(31);
    }
    done[kGrpmgr] = true;
    if (int ret = rc_api_init(); ret != 0) {
        RCTR(1, "rc_api_init() failed(%#x).", static_cast<unsigned>(ret));
        fail_resume_aware(32);
    }
    done[kApi] = true;
    if (int ret = rc_alloc_srvmap(&rc_srv_map); ret != 0) {
        RCTR(1, "rc_alloc_srvmap() failed(%#x).", static_cast<unsigned>(ret));
        fail_resume_aware(38);
    }
    done[kSrvmap] = true;
    if (int ret = rc_gmthrd_init(); ret != 0) {
        RCTR(1, "rc_gmthrd_init() failed(%#x).", static_cast<unsigned>(ret));
        fail_resume_aware(33);
    }
    done[kGmthrd] = true;
}

// A resumed run first checks the groups' and resources' saved states; then the isolate
// decision, and the readiness signal to the process manager (none under a debugger).
void report_ready() {
    if (rc_resume != 0) {
        if (int ret = rc_gmint_checkgrp_csv(); ret != 0)
            RCTR(1, "rc_gmint_checkgrp_csv() failed(%#x).", static_cast<unsigned>(ret));
        if (int ret = rc_gmint_checkrsc_csv(); ret != 0)
            RCTR(1, "rc_gmint_checkrsc_csv() failed(%#x).", static_cast<unsigned>(ret));
    }
    rc_decide_isolated();
    rc_gmint_tell_forcestop_off();
    if (!gdb && kill(getppid(), SIGUSR1) != 0) {
        RCTR(1, "kill() failed(%d).", errno);
        cs::finish(34);
    }
    RCTR(4, "initialize complete");
}

// The node-map watcher, joined by the main loop once it leaves.
void start_watcher() {
    pthread_attr_t attr;
    if (int ret = pthread_attr_init(&attr); ret != 0) {
        RCTR(1, "pthread_attr_init() failed(%d).", ret);
        cs::finish(1);
    }
    int ret = rc_pthread_create(&watcher, &attr, rc_main, nullptr);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        RCTR(1, "rc_pthread_create() failed(%d).", ret);
        cs::finish(1);
    }
    done[kWatcher] = true;
}

}  // namespace

int main(int argc, char** argv) {
    set_dispositions();
    std::memset(&g_envblk_ex, 0, sizeof g_envblk_ex);
    std::memset(&g_fasthbtoapi, 0, sizeof g_fasthbtoapi);
    done.reset();
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--gdb") != 0)) return 10;
    gdb = argc == 2;
    // One step, since the end releases in an order of its own rather than newest first.
    cs::at_finish(release);

    open_configuration();
    read_machine_facts();
    load_policies();
    attach_segments();
    decide_mode();
    check_configuration();
    if (rc_settings()->signal_source != 0) install_term_handler();
    start_managers();
    report_ready();
    start_watcher();
    cs::release_start_up_pages();
    int code = 0;
    main_loop(code);
    cs::finish(code);
}
