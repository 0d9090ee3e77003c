// The background start: the launcher forks the daemon and ends only once the daemon's
// process id is in the monitor's row, so that the resource monitor reads the id as soon as
// the launcher has ended; a daemon that does not register in 20 seconds is stopped.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "cs_daemon.h"
#include "cs_signals.h"
#include "moxxml.h"
#include "resmon_state.h"
#include "shmrm.h"

namespace resmon {

namespace {

void msleep(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Polls the child without blocking. An exit or kill that waitpid() reports is also reaped here, so
// a later call for the same process fails in waitpid() and still answers false.
bool is_child_alive(pid_t pid) {
    if (pid <= 0) return false;
    int stat = 0;
    const pid_t rc = waitpid(pid, &stat, WNOHANG | WUNTRACED | WCONTINUED);
    if (rc < 0) {
        RESLOG(8, "waitpid() failed(err:%d).", errno);
        return false;
    }
    if (rc == 0) {
        RESLOG(8, "still exist(cpid:%d).", static_cast<int>(pid));
        return true;
    }
    if (WIFEXITED(stat)) {
        RESLOG(8, "cpid(%d) is exited(stat:%d exit:%d).", static_cast<int>(pid), stat,
               WEXITSTATUS(stat));
        return false;
    }
    if (WIFSIGNALED(stat)) {
        RESLOG(8, "cpid(%d) is killed by signal(stat:%d signal:%d).", static_cast<int>(pid), stat,
               WTERMSIG(stat));
        return false;
    }
    if (WIFSTOPPED(stat)) {
        RESLOG(8, "cpid(%d) is stopped by signal(stat:%d signal:%d).", static_cast<int>(pid), stat,
               WSTOPSIG(stat));
        // A stopped process does not act on a pending SIGTERM until it is continued, so it is
        // woken here and counted as alive; the caller's next poll sees what became of it.
        if (kill(pid, SIGCONT) == 0)
            RESLOG(8, "kill(%d, SIGCONT) success.", static_cast<int>(pid));
        else
            RESLOG(1, "kill(%d, SIGCONT) failed(err:%d).", static_cast<int>(pid), errno);
        return true;
    }
    if (WIFCONTINUED(stat)) return true;
    RESLOG(1, "unknown status(stat:%d).", stat);
    return false;
}

// Sends one signal and polls every 10 ms until the child is gone (0) or the time is used up (200).
// A failed kill() is only logged, since the polling decides the result. A process id that is not
// positive gives 64; kill() would take 0 or a negative value as a process group.
int try_kill_child(pid_t pid, int sig, int seconds) {
    if (pid <= 0) return 64;
    if (kill(pid, sig) == 0)
        RESLOG(8, "kill(%d, %d) success.", static_cast<int>(pid), sig);
    else
        RESLOG(1, "kill(%d, %d) failed(err:%d).", static_cast<int>(pid), sig, errno);
    const uint32_t start = ticks();
    const uint32_t tout = static_cast<uint32_t>(seconds) * static_cast<uint32_t>(clocktick());
    for (;;) {
        const bool alive = is_child_alive(pid);
        // The unsigned difference stays right when the 32-bit counter wraps: from 0xFFFFFFF0 to
        // 0x10 the lap is 32 ticks.
        const uint32_t lap = ticks() - start;
        if (lap >= tout) {
            RESLOG(1, "timeout occurred(lap:%d tout:%d).", static_cast<int>(lap),
                   static_cast<int>(tout));
            return 200;
        }
        if (!alive) return 0;
        msleep(10);
    }
}

// Gives the child 3 seconds to end on SIGTERM, then up to 3 more on SIGKILL, so the launcher can
// spend about 6 seconds here. A child that has already gone counts as success.
int kill_child(pid_t pid) {
    if (pid <= 0) return 0;
    if (!is_child_alive(pid)) {
        RESLOG(2, "cpid(%d) is already exited, skipping...", static_cast<int>(pid));
        return 0;
    }
    int rc = try_kill_child(pid, SIGTERM, 3);
    if (rc == 0) {
        RESLOG(4, "kill(%d, SIGTERM) success.", static_cast<int>(pid));
        return 0;
    }
    RESLOG(1, "kill(%d, SIGTERM) failed(ret:%d). retry...", static_cast<int>(pid), rc);
    rc = try_kill_child(pid, SIGKILL, 3);
    if (rc == 0)
        RESLOG(4, "kill(%d, SIGKILL) success.", static_cast<int>(pid));
    else
        RESLOG(1, "kill(%d, SIGKILL) failed(ret:%d).", static_cast<int>(pid), rc);
    return rc;
}

// Ends nothing itself: the loops in monitor_loop() and wait_interval() read the flag through
// term_requested() and leave at their next test.
void signal_handler(int) {
    state().termsig.store(true);
    RESLOG(4, "recv term signal. end daemon. (pid=%d)", static_cast<int>(getpid()));
}

// Runs in the forked process. The process id is registered before the other settings because
// on_parent() polls for it; from then on the launcher may end at any moment. A non-zero return
// makes init() fail in the daemon, which then writes the start-up result itself.
int on_child() {
    State& s = state();
    const pid_t self = getpid();
    if (int rc = shmrm_setmonpid(s.m->type(), s.name, self); rc != 0) {
        RESLOG(1, "shmrm_setmonpid() failed. (%s/%s/%d)", s.m->type(), s.name, rc);
        // Longer than the launcher waits: the launcher stops this process first.
        sleep(30);
        return 1;
    }
    // A newly forked process is not a group leader, which setsid() requires; the new session cuts
    // the daemon off from the launcher's terminal.
    if (setsid() < 0) RESLOG(1, "setsid() failed. (err=%d)", errno);
    // The launcher's starter reads its output to the end: the daemon must not hold it open.
    cs::detach_standard_streams();
    // SIGUSR1 only sets the flag; it is taken by a thread of its own, so its handler may log.
    signal(SIGALRM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    cs::on_signal(SIGUSR1, signal_handler);
    if (int rc = cs::take_signals_in_one_thread({SIGUSR1}); rc != 0)
        RESLOG(1, "signal thread failed. (err=%d)", rc);
    // With the mask cleared, files created later get exactly the mode bits their creator asks for.
    umask(0);
    // A missing install path ends the start-up with 64, while a failed chdir() below is only
    // logged and the daemon keeps its current directory.
    if (int rc = xmllib_get_installpath(s.config.inspath, sizeof s.config.inspath); rc != 0) {
        RESLOG(1, "xmllib_get_installpath() failed. (ret=%d)", rc);
        return 64;
    }
    const std::string bin = std::string(s.config.inspath) + "/bin";
    if (chdir(bin.c_str()) != 0)
        RESLOG(1, "chdir() failed. (path=%s err=%d)", bin.c_str(), errno);
    else
        RESLOG(8, "path   : %s", bin.c_str());
    RESLOG(4, "start daemon. (pid=%d)", static_cast<int>(self));
    return 0;
}

// Polls the monitor's row every 10 ms until a process id appears. A failed lookup (1) and the time
// limit (200) both stop the child before returning, so no half-started daemon is left to run on;
// daemonize() turns either code into 1.
int on_parent(pid_t child) {
    State& s = state();
    const uint32_t start = ticks();
    // At 100 ticks a second the limit is 2000 ticks.
    const uint32_t tout = 20u * static_cast<uint32_t>(clocktick());
    for (;;) {
        pid_t registered = 0;
        if (int rc = shmrm_getmonpid(nullptr, s.name, &registered); rc != 0) {
            RESLOG(1, "shmrm_getmonpid(%s) failed(ret:%d).", s.name, rc);
            kill_child(child);
            return 1;
        }
        const uint32_t lap = ticks() - start;
        if (lap >= tout) {
            RESLOG(1, "wait child-start timeout(pid:%d lap:%d tout:%d).", static_cast<int>(child),
                   static_cast<int>(lap), static_cast<int>(tout));
            kill_child(child);
            return 200;
        }
        if (registered > 0) {
            RESLOG(4, "detected child-start(pid:%d).", static_cast<int>(registered));
            return 0;
        }
        msleep(10);
    }
}

}  // namespace

// Returns in both processes: the launcher gets kLauncherDone or an error, the daemon gets the
// result of on_child(). The segment is attached before the fork because both sides use the row at
// once, and each side detaches for itself. The daemon attaches again later as one of its counted
// steps.
int daemonize() {
    if (int rc = shmrm_attach(); rc != 0) {
        RESLOG(1, "shmrm_attach() failed. (ret=%d)", rc);
        return 64;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        RESLOG(1, "fork() failed. (err=%d pid=%d)", errno, static_cast<int>(pid));
        shmrm_detach();
        return 1;
    }
    if (pid == 0) {
        const int rc = on_child();
        shmrm_detach();
        return rc;
    }
    const int rc = on_parent(pid);
    shmrm_detach();
    if (rc != 0) return 1;
    RESLOG(4, "end parent. (pid=%d ret=%d)", static_cast<int>(getpid()), rc);
    return kLauncherDone;
}

}  // namespace resmon
