// The monitor program runner and the process helpers built on it.
//
// rm_execmd starts a monitor program (or the error-log script) through the shared child
// owner, then polls that one pid once a second, so threads never reap each other's
// children. A hung or failed run may bring error-information and core collection; a
// resident start waits for the starter and then for the resident pid in the segment.
// rm_killproc ends a child (signal, 3 s, SIGKILL, 3 s); the nochild helpers do the same
// for resident processes, guarded by the program check of rm_check_pid.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cs_child.h"
#include "cs_daemon.h"
#include "cs_run.h"
#include "rm.h"
#include "shmrm.h"

namespace {

// Starts programs, watches them by pid and ends them. rm_execmd keeps its child in pmon->prc,
// while rm_execmd_ex, which runs the error-information script, uses a record of its own, so it can
// run while a hung child is still in pmon->prc. Both get their child from start_child, add up
// elapsed ticks against a limit and pass the child to rm_killproc on a stop or timeout. The end
// flag mon.fend is the shared way to break off a run, seen as result 11. A program's own result
// travels in *status, apart from the return value.
std::atomic<bool> g_intv_logged{false};

// The retry pause of process creation, in clock ticks.
uint32_t nomem_pause() {
    // The interval is in milliseconds: at 100 ticks a second, 5000 gives 500 ticks. A value of 5
    // gives 0 after the division and, like zero or a negative value, is replaced by one second.
    const int interval = rm_policy()->nomemintv;
    long pause = static_cast<long>(interval) * gtckconf / 1000;
    if (pause <= 0) {
        pause = gtckconf;
        // The exchange lets only the first caller log this, since every run asks for the pause.
        if (!g_intv_logged.exchange(true)) RMLOG(1, "invalid nomem interval. (%d)", interval);
    }
    return static_cast<uint32_t>(pause);
}

// Starts the child: priority change, exec failure as status 7 (reported as an exit).
// Returns the pid, 0 for an exec failure already reaped, -1 when no process was made.
pid_t start_child(const char* path, char* const argv[], RM_MON_INFO* pmon, int nprio,
                  int* exec_status) {
    cs::ChildSpec spec;
    spec.path = path;
    // The argument list must end with a null pointer, which is what stops this copy.
    for (int i = 0; argv[i] != nullptr; ++i) spec.argv.emplace_back(argv[i]);
    spec.exec_failed_status = 7;
    spec.nice_increment = nprio;
    int error = 0, nice_error = 0;
    bool exec_failed = false;
    std::optional<cs::Child> child = cs::Child::start(spec, &error, &exec_failed, &nice_error);
    if (nice_error != 0)
        RMLOG(1, "nice() failed. (type=%s name=%s ret=%d prio=%d errno=%d)", pmon->rsc.sztype,
              pmon->rsc.szname, -1, nprio, nice_error);
    // After detach the pid belongs to the caller, which has to wait for it or end it with
    // rm_killproc.
    if (child) return child->detach();
    if (exec_failed) {
        *exec_status = 7;
        return 0;
    }
    // Set last, because the callers log errno and the logging above may have changed it.
    errno = error;
    return -1;
}

bool file_exists(const std::string& path) {
    // A stat that fails for whatever reason counts as a missing file.
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Moves a core file into the error-information directory with "mv"; false when "mv" ended
// by a signal.
bool move_core(const std::string& core, const std::string& dir) {
    // The trailing slash makes mv fail when the directory is missing; without it the core would be
    // renamed to the directory's name.
    std::string target = dir + "/";
    // This text is only for the log; mv gets its arguments as a list, with no shell between.
    std::string cmd = "/bin/mv " + core + " " + target;
    cs::ChildSpec spec;
    spec.path = "/bin/mv";
    spec.argv = {"mv", core, target};
    cs::ChildResult r = cs::run_child(spec);
    if (r.end == cs::ChildEnd::exited && r.value == 0) {
        RMLOG(4, "command OK. (cmd=%s)", cmd.c_str());
        return true;
    }
    if (r.end == cs::ChildEnd::exited || r.end == cs::ChildEnd::not_started) {
        RMLOG(2, "command NG. (cmd=%s ret=%d)", cmd.c_str(), r.value);
        // A move that failed or never started is logged but still counts as done, so it does not
        // change the result of the run.
        return true;
    }
    RMLOG(2, "!WIFEXITED(). (cmd=%s)", cmd.c_str());
    return false;
}

std::string core_path(pid_t pid) {
    // Pid 4321 gives bin/core.4321 under the installation path. A core written under another name
    // or directory counts as not found.
    return std::string(rm_settings()->allpol.instpath) + "bin/core." + std::to_string(pid);
}

// Runs the error-information script for this monitor; `hung` adds "-p PID".
void collect_errinfo(RM_MON_INFO* pmon, const std::string& dir, pid_t hung) {
    // Needs a directory already prepared by rm_eidir_rotate. The outcome goes only to the log and
    // the events, so a failed collection does not alter the monitor's own result.
    RMEVENT(rm_ev::error_info_started, pmon->rsc.szname, pmon->rsc.errinfoto);
    std::string script = std::string(rm_settings()->allpol.instpath) + rm_policy()->eispath;
    // Kept in a local string because args stores only the pointer, which must stay valid until the
    // script has ended.
    std::string pid = std::to_string(hung);
    std::vector<const char*> args = {cs::program_name(script.c_str()),
                                     "-t",
                                     pmon->rsc.sztype,
                                     "-n",
                                     pmon->rsc.szname,
                                     "-d",
                                     dir.c_str()};
    if (hung > 0) {
        args.push_back("-p");
        args.push_back(pid.c_str());
    }
    args.push_back(nullptr);
    int status = 0;
    // rm_execmd would reset pmon->prc and lose the pid of the hung child, which has yet to be
    // killed.
    int ret = rm_execmd_ex(script.c_str(), const_cast<char* const*>(args.data()),
                           pmon->rsc.errinfoto, &status, pmon);
    // A stop during collection for an ended child is no failure and raises no event; with a hung
    // child it takes the failure branch.
    if (ret == 11 && hung <= 0) {
        RMLOG(2, "rm_execmd_ex canceled.(type=%s rsc=%s)", pmon->rsc.sztype, pmon->rsc.szname);
    } else if (ret != 0 || status != 0) {
        RMLOG(1, "rm_execmd_ex failed (ret=%d type=%s rsc=%s timeout=%d)", ret, pmon->rsc.sztype,
              pmon->rsc.szname, pmon->rsc.errinfoto);
        RMEVENT(rm_ev::error_info_failed, pmon->rsc.szname, status);
    } else {
        RMLOG(4, "rm_execmd_ex succeeded.(type=%s rsc=%s)", pmon->rsc.sztype, pmon->rsc.szname);
        RMEVENT(rm_ev::error_info_succeeded, pmon->rsc.szname);
    }
}

// Waits in two stages: first for the starter, whose pid is in prc.npid, then for the daemon's pid
// in shared memory. On success prc.npid holds the daemon, which is not a child of this process, so
// it must be ended with the nochild helpers and not with rm_killproc.
int wait_resident(RM_MON_INFO* pmon, int* status) {
    RM_PROC_INFO& prc = pmon->prc;
    const pid_t starter = prc.npid;
    RMLOG(8, "wait child(%d). (type=%s name=%s)", starter, pmon->rsc.sztype, pmon->rsc.szname);
    int wstatus = 0;
    pid_t got = 0;
    // Up to 30 s for the starter to end, seen as soon as it does.
    std::optional<cs::ChildResult> end = cs::wait_pid(starter, std::chrono::seconds(30));
    int wait_errno = 0;
    if (end && end->end == cs::ChildEnd::wait_failed) {
        got = -1;
        wait_errno = end->value;
    } else if (end) {
        got = starter;
        wstatus = end->wait_status;
    }
    if (got < 0) {
        RMLOG(1, "waitpid() failed. (type=%s rsc=%s ret=%d pid=%d errno=%d)", pmon->rsc.sztype,
              pmon->rsc.szname, static_cast<int>(got), starter, wait_errno);
        rm_killproc(&prc);
        prc.npid = 0;
        return RM_NG;
    }
    if (got == 0) {
        RMLOG(1, "child(%d) timeout. (type=%s name=%s %dsec)", starter, pmon->rsc.sztype,
              pmon->rsc.szname, 30);
        rm_killproc(&prc);
        prc.npid = 0;
        return RM_NG;
    }
    // The starter has been reaped and its pid may be used again, so it must not stay where a later
    // kill would find it.
    prc.npid = 0;
    if (!WIFEXITED(wstatus)) {
        RMLOG(1, "child(%d) unknown status. (type=%s rsc=%s status=0x%08x)", starter,
              pmon->rsc.sztype, pmon->rsc.szname, wstatus);
        return RM_NG;
    }
    *status = WEXITSTATUS(wstatus);
    if (*status != 0) {
        RMLOG(1, "child(%d) abnormal exit. (type=%s rsc=%s status=0x%08x)", starter,
              pmon->rsc.sztype, pmon->rsc.szname, *status);
        // RM_OK means only that the starter ran to its end; the caller learns of the failure from
        // *status.
        return RM_OK;
    }
    // Ten looks, one second apart: a daemon that registers after 3.5 seconds is found by the fifth
    // look, at about 4 seconds.
    for (int i = 0; i < 10; ++i) {
        pid_t pid = 0;
        int ret = shmrm_getmonpid(pmon->rsc.sztype, pmon->rsc.szname, &pid);
        if (ret != 0) {
            RMLOG(1, "shmrm_getmonpid() failed. (type=%s name=%s ret=%d)", pmon->rsc.sztype,
                  pmon->rsc.szname, ret);
        } else {
            prc.npid = pid;
            // A pid of 0 means that the daemon has not registered yet, so the loop looks again.
            if (pid > 0) {
                RMLOG(4, "daemon(%d). (type=%s name=%s)", pid, pmon->rsc.sztype, pmon->rsc.szname);
                return RM_OK;
            }
        }
        sleep(1);
    }
    RMLOG(1, "daemon timeout. (type=%s name=%s %dsec)", pmon->rsc.sztype, pmon->rsc.szname, 10);
    // Status is still 0 here, so a daemon that never registered shows only in prc.npid, which
    // holds no positive pid.
    return RM_OK;
}

}  // namespace

// Returns RM_OK with the program's exit status in *status, 4 when the path cannot be executed, 6
// with status 99 on a timeout, 11 when the end flag stopped the run, and RM_NG when no process
// could be made or its end could not be read. On entry *status must hold the status of the
// previous run. When count is given, it goes up once for each timeout or failed exit that asked
// for collection.
int rm_execmd(const char* path, char* const argv[], int timeout, int* status, RM_MON_INFO* pmon,
              int infoexec, int dumpexec, int* count) {
    RM_PROC_INFO& prc = pmon->prc;
    prc = RM_PROC_INFO{};
    prc.nsig = SIGTERM;
    // Kept so that a monitor failing the same way run after run is logged once: a status of 1
    // after a 1 stays quiet, a 2 after a 1 is logged.
    const int previous = *status;
    *status = 0;
    const char* type = pmon->rsc.sztype;
    const char* name = pmon->rsc.szname;
    if (access(path, X_OK) != 0) {
        RMLOG(1, "not exist or permission denied. (err=%d type=%s name=%s path=%s)", errno, type,
              name, path);
        return 4;
    }
    const uint32_t pause = nomem_pause();
    const int retries = rm_policy()->nomemretry;
    int failures = 0;
    pid_t pid = -1;
    // The first try is not a retry, so a nomemretry of 3 allows four starts. With the end flag
    // already set, none is made.
    while (pmon->mon.fend.load() == 0 && failures <= retries) {
        int exec_status = 0;
        pid = start_child(path, argv, pmon, pmon->rsc.nprio, &exec_status);
        if (pid == 0) {
            // The program could not be loaded: the run ends at once with status 7.
            *status = exec_status;
            if (*status != previous)
                RMLOG(2, "child(%d) failed. (type=%s rsc=%s status=0x%08x)", 0, type, name,
                      *status);
            RMLOG(8, "end - (type=%s rsc=%s ret=%d status=%d actual-tick=%lu)", type, name, 0,
                  *status, prc.nactualtick);
            return RM_OK;
        }
        if (pid > 0) break;
        ++failures;
        RMLOG(1, "fork() failed. (type=%s name=%s errno=%d)", type, name, errno);
        RMLOG(1, "retry->%d", failures);
        uint32_t start = rm_ticks();
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ticks. The short sleeps let the end of the process cut the pause.
        while (gbrmend.load() == 0 && static_cast<uint32_t>(rm_ticks() - start) < pause)
            usleep(10000);
    }
    if (pid > 0) prc.npid = pid;
    if (pid <= 0 && pmon->mon.fend.load() == 0) {
        RMLOG(1, "fork() retry over. (type=%s name=%s %d/%d)", type, name, failures, retries + 1);
        return RM_NG;
    }
    // Looked at again because the stop may have come while the child was being started; a child
    // made in that moment is ended here. Without a child, rm_killproc only logs.
    if (pmon->mon.fend.load() != 0) {
        RMLOG(8, "catch term notice. (type=%s rsc=%s pid=%d)", type, name, prc.npid);
        rm_killproc(&prc);
        prc.npid = 0;
        return 11;
    }
    // A resident start has its own fixed waits, so the timeout argument does not apply to it.
    if (pmon->rsc.nwaystart == 1) return wait_resident(pmon, status);

    // The limit is in ticks: 60 seconds at 100 ticks a second make 6000.
    const uint32_t limit = static_cast<uint32_t>(timeout) * static_cast<uint32_t>(gtckconf);
    int result = RM_OK;
    int wstatus = 0;
    pid_t got = 0;
    int wait_errno = 0;
    uint32_t last = rm_ticks();
    for (;;) {
        // Looked at before the child, so a stop wins over an exit that happens at the same time.
        if (pmon->mon.fend.load() != 0) {
            result = 11;
            break;
        }
        // A wait of zero only looks: an empty result means that the child is still running.
        if (std::optional<cs::ChildResult> end =
                cs::wait_pid(prc.npid, std::chrono::milliseconds(0))) {
            if (end->end == cs::ChildEnd::wait_failed) {
                got = -1;
                wait_errno = end->value;
            } else {
                got = prc.npid;
                wstatus = end->wait_status;
            }
        }
        if (got != 0) {
            RMLOG(8, "actial tick->%lu (pid=%d type=%s rsc=%s)", prc.nactualtick, prc.npid, type,
                  name);
            break;
        }
        uint32_t now = rm_ticks();
        // Adding up the steps keeps the total right across a wrap of the tick counter and leaves
        // the elapsed time in prc for the log.
        prc.nactualtick += static_cast<uint32_t>(now - last);
        last = now;
        // A timeout of 0 means no limit. The total has to exceed the limit, so a run of exactly
        // 6000 ticks is not yet late at 60 seconds.
        if (timeout != 0 && prc.nactualtick > limit) {
            result = 6;
            break;
        }
        // Looks every 100 ms rather than every second: a run's end and the end flag are
        // seen at once, which costs nothing for a child we alone wait for.
        usleep(100000);
    }
    if (result == 11) {
        RMLOG(8, "catch term notice. (type=%s rsc=%s pid=%d)", type, name, prc.npid);
        rm_killproc(&prc);
    } else if (result == 6) {
        const bool collect = infoexec == 1 || dumpexec == 1;
        std::string dir;
        bool ready = false;
        if (collect) {
            char eidir[1024] = {};
            int ret = rm_eidir_rotate(pmon, eidir);
            if (ret != RM_OK) {
                RMLOG(2, "rm_eidir_rotate failed (ret=%d type=%s rsc=%s)", ret, type, name);
                RMEVENT(rm_ev::error_info_failed, name, 10);
            } else {
                dir = eidir;
                ready = true;
            }
        }
        // Runs before the kill, because the script is given the pid of the hung process and can
        // examine it only while it exists.
        if (ready && infoexec == 1) collect_errinfo(pmon, dir, prc.npid);
        const bool dump = ready && dumpexec == 1;
        // SIGSEGV makes the process leave a core, which is wanted only when there is a directory
        // to move it to; otherwise the policy's signal is used. rm_killproc takes the signal from
        // here.
        prc.nsig = dump ? SIGSEGV : rm_policy()->sig;
        RMLOG(1, "timeout (type=%s rsc=%s timeout=%d*%d actual=%lu pid=%d sig=%d)", type, name,
              timeout, static_cast<int>(gtckconf), prc.nactualtick, prc.npid, prc.nsig);
        const pid_t hung = prc.npid;
        rm_killproc(&prc);
        if (dump) {
            // The core is looked for only after rm_killproc has waited for the process, since the
            // kernel writes it before the process can be reaped.
            std::string core = core_path(hung);
            if (!file_exists(core)) {
                RMLOG(2, "not found core(%s).", core.c_str());
            } else if (!move_core(core, dir)) {
                result = RM_NG;
            }
        }
        // Counts the attempt, even when the directory or the script failed.
        if (collect && count != nullptr) ++*count;
        *status = 99;
    } else if (got < 0) {
        result = RM_NG;
        RMLOG(1, "waitpid() failed. (type=%s rsc=%s ret=%d pid=%d errno=%d)", type, name,
              static_cast<int>(got), prc.npid, wait_errno);
    } else if (!WIFEXITED(wstatus)) {
        result = RM_NG;
        RMLOG(1, "unable to get status. (type=%s rsc=%s status=0x%08x)", type, name, wstatus);
    } else {
        *status = WEXITSTATUS(wstatus);
        if (*status != 0) {
            if (*status != previous)
                RMLOG(2, "child(%d) failed. (type=%s rsc=%s status=0x%08x)", prc.npid, type, name,
                      *status);
            if (infoexec == 1) {
                char eidir[1024] = {};
                if (rm_eidir_rotate(pmon, eidir) != RM_OK) {
                    RMEVENT(rm_ev::error_info_failed, name, 10);
                } else {
                    // The child has already been reaped, so 0 is passed and the script gets no -p
                    // option.
                    collect_errinfo(pmon, eidir, 0);
                }
                if (count != nullptr) ++*count;
            }
        }
    }
    // The child is gone on every path that gets here, and a pid left behind could later belong to
    // another process.
    prc.npid = 0;
    RMLOG(8, "end - (type=%s rsc=%s ret=%d status=%d actual-tick=%lu)", type, name, result, *status,
          prc.nactualtick);
    return result;
}

// A smaller rm_execmd for helper scripts: one start without retries, no priority change, and no
// collection of its own, so a hung script cannot set off another collection. The results are the
// same, except that a timeout returns 6 and leaves *status at 0.
int rm_execmd_ex(const char* path, char* const argv[], int timeout, int* status,
                 RM_MON_INFO* pmon) {
    RM_PROC_INFO prc{};
    prc.nsig = SIGTERM;
    *status = 0;
    const char* type = pmon->rsc.sztype;
    const char* name = pmon->rsc.szname;
    for (int i = 0; i < 10 && argv[i] != nullptr; ++i) RMLOG(8, "argv[%d]=%s", i, argv[i]);
    if (access(path, X_OK) != 0) {
        RMLOG(1, "not exist or permission denied. (err=%d type=%s name=%s path=%s)", errno, type,
              name, path);
        return 4;
    }
    int exec_status = 0;
    pid_t pid = start_child(path, argv, pmon, 0, &exec_status);
    if (pid == 0) {
        *status = exec_status;
        RMLOG(2, "child(%d) failed. (type=%s rsc=%s status=0x%08x)", 0, type, name, *status);
        return RM_OK;
    }
    if (pid < 0) {
        RMLOG(1, "fork() failed. (type=%s name=%s errno=%d)", type, name, errno);
        return RM_NG;
    }
    prc.npid = pid;
    const uint32_t limit = static_cast<uint32_t>(timeout) * static_cast<uint32_t>(gtckconf);
    uint32_t last = rm_ticks();
    int wstatus = 0;
    for (;;) {
        if (pmon->mon.fend.load() != 0) {
            RMLOG(8, "catch term notice. (type=%s rsc=%s pid=%d)", type, name, pid);
            rm_killproc(&prc);
            return 11;
        }
        std::optional<cs::ChildResult> end = cs::wait_pid(pid, std::chrono::milliseconds(0));
        if (end && end->end == cs::ChildEnd::wait_failed) {
            RMLOG(1, "waitpid() failed. (type=%s rsc=%s ret=%d pid=%d errno=%d)", type, name, -1,
                  pid, end->value);
            return RM_NG;
        }
        if (end) {
            wstatus = end->wait_status;
            break;
        }
        uint32_t now = rm_ticks();
        prc.nactualtick += static_cast<uint32_t>(now - last);
        last = now;
        if (timeout != 0 && prc.nactualtick > limit) {
            rm_killproc(&prc);
            return 6;
        }
        usleep(100000);
    }
    if (!WIFEXITED(wstatus)) {
        RMLOG(1, "unable to get status. (type=%s rsc=%s status=0x%08x)", type, name, wstatus);
        return RM_NG;
    }
    *status = WEXITSTATUS(wstatus);
    if (*status != 0)
        RMLOG(2, "child(%d) failed. (type=%s rsc=%s status=0x%08x)", pid, type, name, *status);
    return RM_OK;
}

// Sends the signal in prc->nsig, or SIGTERM when none is set, and blocks until the child ends or
// the steps run out. It works only for children of this process and leaves prc->npid as it is, so
// the callers clear it.
void rm_killproc(RM_PROC_INFO* prc) {
    const pid_t pid = prc->npid;
    // To kill(), 0 means the caller's own process group and -1 nearly every process, while 1 is
    // init, so none of these may get through.
    if (pid <= 1) {
        RMLOG(8, "process(%d) not started.", pid);
        return;
    }
    const int sig = prc->nsig > 0 ? prc->nsig : SIGTERM;
    cs::PidStop stop;
    stop.pid = pid;
    stop.steps.push_back({sig, 30, std::chrono::milliseconds(100)});
    // When SIGKILL was already the first signal, a second round would add nothing but waiting.
    if (sig != SIGKILL) stop.steps.push_back({SIGKILL, 30, std::chrono::milliseconds(100)});
    // The function name is captured because __func__ inside the lambda would name the lambda's own
    // operator.
    cs::stop_pid(stop, [fn = __func__, pid](const cs::StopReport& r) {
        switch (r.event) {
            case cs::StopEvent::already_ended:
                RMLOG_AS(fn, 4, "process(%d) already finished.", pid);
                break;
            case cs::StopEvent::look_failed:
                if (r.look == 0)
                    RMLOG_AS(fn, 1, "waitpid() failed. (pid=%d ret=%d errno=%d)", pid, -1, r.error);
                else
                    RMLOG_AS(fn, 1, "waitpid() failed. (pid=%d ret=%d try=%d errno=%d)", pid, -1,
                             r.look, r.error);
                break;
            case cs::StopEvent::ended:
                RMLOG_AS(fn, 4, "process(%d) killed. (sig=%d try=%d errno=%d)", pid, r.signal,
                         r.look, 0);
                break;
            case cs::StopEvent::step_passed:
                if (r.signal != SIGKILL)
                    RMLOG_AS(fn, 2, "process(%d) is still existing, try %d signal.", pid, SIGKILL);
                break;
            default:
                break;
        }
        return true;
    });
}

// Both waits are in seconds, and zero or less selects 30 for the signal and 3 for SIGKILL.
void rm_sigproc_nochild(const char* type, pid_t pid, int sig, int killwait, int sigwait) {
    if (pid <= 1) {
        RMLOG(8, "process(%d) not started.", pid);
        return;
    }
    cs::PidStop stop;
    stop.pid = pid;
    // waitpid works only for children, so the end is seen by the pid no longer existing.
    stop.watch = cs::StopWatch::exists;
    stop.look_before_steps = false;
    // Ten looks make a second: a sigwait of 5 gives 50 looks, 100 ms apart.
    stop.steps = {{sig, (sigwait > 0 ? sigwait : 30) * 10, std::chrono::milliseconds(100)},
                  {SIGKILL, (killwait > 0 ? killwait : 3) * 10, std::chrono::milliseconds(100)}};
    cs::stop_pid(stop, [fn = __func__, type, pid](const cs::StopReport& r) {
        switch (r.event) {
            // Asked before SIGKILL too, since the pid may have passed to another program during
            // the first wait.
            case cs::StopEvent::before_step:
                // A pid that now runs another program is not the monitor's to signal.
                return rm_check_pid(type, pid) == 1;
            case cs::StopEvent::ended:
                RMLOG_AS(fn, 4, "process(%d) exit. (sig=%d try=%d errno=%d)", pid, r.signal, r.look,
                         errno);
                break;
            case cs::StopEvent::step_passed:
                if (r.step == 0)
                    RMLOG_AS(fn, 1, "process(%d) still exist.", pid);
                else
                    RMLOG_AS(fn, 1, "process(%d) still exist, ignore.", pid);
                break;
            default:
                break;
        }
        return true;
    });
}

void rm_sigproc_dump(const char* type, pid_t pid, int wait, const char* dir) {
    if (pid <= 1) {
        RMLOG(8, "process(%d) not started.", pid);
        return;
    }
    // Without a directory for the core, the process is not signalled at all.
    if (dir == nullptr || dir[0] == '\0') {
        RMLOG(8, "path is invelid.");
        return;
    }
    if (rm_check_pid(type, pid) != 1) return;
    kill(pid, SIGSEGV);
    std::string core = core_path(pid);
    // The process is not a child and cannot be waited for, so the appearance of its core is what
    // ends the wait, with one look a second.
    const int tries = wait > 0 ? wait : 3;
    for (int i = 0; i < tries; ++i) {
        if (file_exists(core)) {
            move_core(core, dir);
            return;
        }
        RMLOG(8, "not exist core(%s).", core.c_str());
        sleep(1);
    }
    RMLOG(2, "not found core(%s).", core.c_str());
}

// Returns the pid of a running program whose path matches, 0 when there is none and -1 when /proc
// cannot be read. Names are sorted as text, so of two matches 1000 is found before 200.
pid_t rm_getpid(const char* path) {
    dirent** list = nullptr;
    int n = scandir("/proc", &list, nullptr, alphasort);
    if (n < 0) {
        RMLOG(1, "scandir(/proc) failed. (errno=%d)", errno);
        return -1;
    }
    pid_t found = 0;
    const std::string want = path;
    for (int i = 0; i < n; ++i) {
        const char* e = list[i]->d_name;
        bool digits = e[0] != '\0' && std::all_of(e, e + std::strlen(e),
                                                  [](char c) { return c >= '0' && c <= '9'; });
        // A match does not end the loop, because the remaining entries still have to be freed; the
        // test on found just skips the work. The calling process itself never counts.
        if (found == 0 && digits && std::atoi(e) != getpid()) {
            // Only the first 1024 bytes of the program are matched, as always.
            const std::string text = cs::process_exe(std::atoi(e)).substr(0, 1024);
            if (!text.empty()) {
                std::string::size_type at = text.find(want);
                while (at != std::string::npos) {
                    std::string::size_type end = at + want.size();
                    // The match must reach the end of the text or a space: "/bin/mon" does not
                    // match "/bin/monitor", but it does match "/opt/bin/mon", as the start is left
                    // open.
                    if (end == text.size() || text[end] == ' ') {
                        found = static_cast<pid_t>(std::atoi(e));
                        RMLOG(4, "target pid(%d).", found);
                        break;
                    }
                    // Goes on one character further, as a later occurrence may end properly where
                    // this one did not.
                    at = text.find(want, at + 1);
                }
            }
        }
        std::free(list[i]);
    }
    std::free(list);
    if (found == 0) RMLOG(2, "target pid not found.");
    return found;
}
