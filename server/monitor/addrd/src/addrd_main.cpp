// Start-up and end of a resident address monitor, and the daemon start: the starter
// forks, the child registers its pid in the monitor's row and the starter polls the row
// up to 25 times before it reports the start (exit 0) or ends the child (exit 1).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "addrd_state.h"
#include "cs.h"
#include "cs_child.h"
#include "moxipc.h"
#include "moxxml.h"
#include "shmrm.h"

namespace addrd {

// Carries a monitor process from its first configuration pass to its exit status, and writes its
// pid, status, message and sign of life to its row in shared memory. `run` sets g_prog before
// anything else, since the other functions take the type from it. A resident monitor passes
// through start_daemon, after which only the child goes on in `run` while the starter leaves
// through _exit. The row is addressed by type and g_opt.name, so failures before the options are
// read reach only stderr or the log.
std::atomic<int> term{0};
std::atomic<int> abandon{0};
const Program* g_prog = nullptr;
Config g_conf{};
Options g_opt;
cs::WorkerOptions g_tdopts;

namespace {

LOGLIB_OBJ* g_log = nullptr;
long g_clocktick = 100;
char g_hostname[256] = "";

void on_signal(int sig) {
    // Only an atomic store, as a signal handler may interrupt any code; the loops notice it
    // through stopping().
    if (sig == SIGUSR1) term = 1;
}

// 0 when the process exists, 99 otherwise.
int pidw(pid_t pid) {
    // Signal 0 delivers nothing and only tests the pid. An ended child that nobody has reaped
    // still passes, so prckill tries to reap first.
    if (kill(pid, 0) == 0) {
        ADLOG(8, "pid %d:alive", pid);
        return 0;
    }
    if (errno == ESRCH)
        ADLOG(2, "process(%d) not found.", pid);
    else
        ADLOG(1, "kill(%d) failed(err:%d).", pid, errno);
    return 99;
}

// SIGTERM, up to 30 looks a second apart, then SIGKILL without a wait. A child is reaped;
// a pid the daemon cannot wait for has ended once it is gone.
void prckill(pid_t pid) {
    // Pid 0 would make kill address the caller's whole process group.
    if (pid == 0 || pidw(pid) != 0) return;
    cs::PidStop stop;
    stop.pid = pid;
    stop.look_before_steps = false;
    // The function name is captured because __func__ inside a lambda names the lambda's own
    // operator.
    stop.ended = [fn = __func__, pid] {
        const auto end = cs::wait_pid(pid, std::chrono::milliseconds(0));
        if (end && end->end != cs::ChildEnd::wait_failed) {
            ADLOG_AS(fn, 4, "exit wait child process(pid=%d).", pid);
            return true;
        }
        // Reached when the child still runs, where `end` is empty and the answer is false, or when
        // the wait failed; then the pid counts as ended once pidw no longer finds it.
        return end && pidw(pid) != 0;
    };
    stop.steps = {{SIGTERM, 30, std::chrono::seconds(1)}, {SIGKILL, 0, std::chrono::seconds(0)}};
    cs::stop_pid(stop, [fn = __func__, pid](const cs::StopReport& r) {
        const char* name = r.signal == SIGTERM ? "SIGTERM" : "SIGKILL";
        if (r.event == cs::StopEvent::signal_sent)
            ADLOG_AS(fn, 4, "kill(%d, %s) success.", pid, name);
        if (r.event == cs::StopEvent::signal_failed)
            ADLOG_AS(fn, 1, "kill(%d, %s) failed(err:%d).", pid, name, r.error);
        if (r.event == cs::StopEvent::step_passed && r.signal == SIGTERM)
            ADLOG_AS(fn, 1, "kill(%d, SIGTERM) timeout!", pid);
        return true;
    });
}

// Returns in the child; the starter ends here.
void start_daemon() {
    const char* type = g_prog->type;
    const pid_t child = fork();
    if (child < 0) {
        ADLOG(1, "fork() failed. (err=%d)", errno);
        set_resultmsg(1, "Initialize error.");
        shmrm_setmonpid(type, g_opt.name, getpid());
        _exit(1);
    }
    if (child > 0) {
        pid_t seen = 0;
        // 25 looks with a second's sleep after each give the child about 25 seconds.
        for (int poll = 0; poll < 25; ++poll) {
            const int r = shmrm_getmonpid(type, g_opt.name, &seen);
            if (r != 0) ADLOG(1, "shmrm_getmonpid() failed(ret:%d).", r);
            // Only the child's own pid counts: the row may still hold the pid of an earlier run.
            if (r == 0 && seen == child) {
                ADLOG(4, "Get child PID(%d).", child);
                _exit(0);
            }
            sleep(1);
        }
        ADLOG(1, "shmrm_getmonpid() timeout(%d).", child);
        prckill(child);
        // When the row names some other process, its pid and message are left alone. Otherwise the
        // failure is recorded there under the starter's pid.
        if (seen > 0 && seen != child) _exit(1);
        set_resultmsg(1, "Initialize error.");
        shmrm_setmonpid(type, g_opt.name, getpid());
        log_term(g_log);
        _exit(1);
    }
    // A session of its own frees the daemon from the starter's terminal and its hang-up and
    // job-control signals.
    setsid();
    // The log registration belongs to the starter, which may still write after this
    // process ended: the daemon registers its own.
    static LOGLIB_OBJ* starters = g_log;
    (void)starters;
    g_log = nullptr;
    log_init(g_prog->type, &g_log, g_conf.loglevel, g_conf.logsize, nullptr);
    // The starter's caller may wait for the end of its output: the daemon keeps none of it.
    if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        // dup2 does not copy the close-on-exec flag, so the standard descriptors stay open in
        // commands the daemon starts.
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        // If open itself returned 0, 1 or 2, closing it would undo the redirection.
        if (null > 2) close(null);
    }
    ADLOG(4, "start daemon. (%d)", getpid());
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    signal(SIGALRM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Ignoring SIGCHLD lets the kernel reap children by itself, after which a wait for them fails
    // with ECHILD. A program that needs its commands' exit status must set keep_sigchld.
    if (!g_prog->keep_sigchld) signal(SIGCHLD, SIG_IGN);
    umask(022);
    const std::string bin = std::string(g_conf.inspath) + "/bin";
    if (chdir(bin.c_str()) != 0) ADLOG(1, "chdir() failed. (path=%s err=%d)", bin.c_str(), errno);
    // Registered last: the starter reports success as soon as it sees this pid, and whoever reads
    // it may send SIGUSR1, so the handler must already be in place.
    if (int r = shmrm_setmonpid(type, g_opt.name, getpid()); r != 0)
        ADLOG(1, "shmrm_setmonpid() failed. (%s/%s/%d)", type, g_opt.name, r);
}

}  // namespace

const Config& config() {
    return g_conf;
}
const char* monitor_name() {
    return g_opt.name;
}
const char* hostname() {
    return g_hostname;
}
long clocktick() {
    return g_clocktick;
}
// start_daemon replaces the object in the child, so fetch it for each use instead of keeping the
// pointer.
LOGLIB_OBJ* log() {
    return g_log;
}

// The count wraps, but an unsigned difference stays right across one wrap: 5 - 4294967290 gives 11
// ticks.
unsigned now_ticks() {
    return static_cast<unsigned>(xmllib_times(nullptr));
}

void set_resultmsg(int result, const char* fmt, ...) {
    // Zeroed because all 128 bytes are handed to the row, not just the text.
    char text[128] = {};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, 127, fmt, ap);
    va_end(ap);
    const char* type = g_prog->type;
    if (int r = shmrm_setdescript(nullptr, type, g_opt.name, text, sizeof text); r != 0)
        ADLOG(1, "shmrm_setdescript() failed. (ret=%d %s/%s/%s/%d)", r, "-", type, g_opt.name,
              static_cast<int>(sizeof text));
    // The status is stored even if the description failed, and after it, so that a new status does
    // not appear ahead of its text.
    if (int r = shmrm_setmonret(type, g_opt.name, result); r != 0)
        ADLOG(1, "shmrm_setmonret() failed. (ret=%d %s/%s/%d)", r, type, g_opt.name, result);
}

// The first matching entry wins. A detail entry "Failed. (" with detail 5 becomes "Failed. (5)",
// so such texts, and `otherwise`, must end with the bracket open.
std::string status_text(std::span<const StatusText> table, int status, int detail,
                        const char* otherwise) {
    for (const StatusText& t : table)
        if (t.status == status)
            return t.detail ? t.text + std::to_string(detail) + ")" : std::string(t.text);
    return otherwise + std::to_string(detail) + ")";
}

// A result of 0x00050002 splits into status 2 and detail 5. Status 91, a cancelled worker, and a
// status with an empty message leave the row as it was.
void report(int result) {
    const int status = result & 0xffff;
    if (status == 91) return;
    const std::string text = g_prog->message(status, (result >> 16) & 0xffff);
    if (!text.empty()) set_resultmsg(status, "%s", text.c_str());
}

int notify_health() {
    return shmrm_setmonalive(g_prog->type, g_opt.name, xmllib_times(nullptr));
}

void set_thread_attr() {
    // A size the system refuses is logged and leaves the default.
    if (g_conf.stacksize > 0) {
        // No pthread call is made here; the check gives the EINVAL that the call returns for a
        // size below the minimum.
        if (g_conf.stacksize < static_cast<int>(PTHREAD_STACK_MIN)) {
            ADLOG(2, "pthread_attr_setstacksize() failed. (ret=%d)", EINVAL);
        } else {
            g_tdopts.stack_size = static_cast<size_t>(g_conf.stacksize);
        }
    }
}

// `prog` is kept by pointer and must outlive the call.
int run(const Program& prog, int argc, char** argv) {
    g_prog = &prog;
    if (int r = get_baseconfig(); r != 0) {
        std::fprintf(stderr, "%s_get_baseconfig() failed. (ret=%d)\n", prog.type, r);
        return 1;
    }
    log_init(prog.type, &g_log, g_conf.loglevel, g_conf.logsize, nullptr);
    // A failed attach is logged and the start goes on; the flags make `end` detach only what was
    // attached.
    bool cm = true, rm = true;
    if (int r = shmcm_attach(); r != 0) {
        ADLOG(1, "shmcm_attach() failed. (ret=%d)", r);
        cm = false;
    }
    if (int r = shmrm_attach(); r != 0) {
        ADLOG(1, "shmrm_attach() failed. (ret=%d)", r);
        rm = false;
    }
    // Every return after the log is open goes through this, with log_term last so that the detach
    // errors are still written.
    auto end = [&](int status) {
        if (cm && shmcm_detach() != 0) ADLOG(1, "shmcm_detach() failed.");
        if (rm && shmrm_detach() != 0) ADLOG(1, "shmrm_detach() failed.");
        ADLOG(4, "end-(ret=%d)", status);
        log_term(g_log);
        return status;
    };
    if (getuid() != 0) {
        ADLOG(1, "permission denied. (%d)", static_cast<int>(getuid()));
        return end(1);
    }
    if (int r = get_option(argc, argv); r != 0) {
        ADLOG(1, "invalid parameters. (ret=%d)", r);
        return end(1);
    }
    // Comes after the options, so a failure can be stored in the row, and before get_config, whose
    // per-server keys need the host name.
    if (cs_gethostname(g_hostname, sizeof g_hostname, 1, g_log) != 0) {
        set_resultmsg(1, "Initialize error.");
        return end(1);
    }
    if (int r = get_config(); r != 0) {
        ADLOG(1, "%s_get_config() failed. (ret=%d)", prog.type, r);
        set_resultmsg(1, "Initialize error.");
        return end(1);
    }
    // The fork comes before the monitor starts its workers, because only the forking thread lives
    // on in a child.
    if (g_conf.startway == 1 && g_opt.daemon == 1) start_daemon();
    const long tick = sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure; 100 ticks a second is then assumed.
    g_clocktick = tick > 0 ? tick : 100;
    set_thread_attr();
    int ret = 0;
    if (g_conf.startway == 0) {
        ret = monitor_sync();
        if (ret != 0)
            ADLOG(1, "%s() failed. (ret=%d way=%d)",
                  (std::string(prog.type) + "_monitor_sync").c_str(), ret, g_conf.startway);
    } else if (g_conf.startway == 1) {
        ret = monitor_async();
        if (ret != 0)
            ADLOG(1, "%s() failed. (ret=%d way=%d)",
                  (std::string(prog.type) + "_monitor_async").c_str(), ret, g_conf.startway);
    } else {
        ADLOG(1, "invalid way. (way=%d)", g_conf.startway);
        set_resultmsg(1, "Initialize error.");
        return end(1);
    }
    return end(ret);
}

}  // namespace addrd
