// Starting, finding and stopping the performance collector, a process of its own
// (moxmdperf) beside the mirror agent; and the elapsed-time helpers of activation and
// mounting.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "admn_log.h"
#include "cs_child.h"
#include "cs_run.h"
#include "mdadmn.h"

namespace mdadmn {
namespace {

// The child is asked once at once and then 29 times a second apart, and the extra poll after the
// loop in NmpPerfStart makes it the 30 seconds of the timeout message.
constexpr int kStartPolls = 30;
constexpr int kDefaultKillRetry = 3;

// The collector's executable (install path + "/" + the configured path) and its settings.
std::optional<std::string> collector_path(NMP_PERF_CONF& conf, int* lpErrCode) {
    // TarvosGetMOXInstallPath hands over a heap string; it is copied into path and freed here, so
    // the later returns have nothing to release.
    char* inst = nullptr;
    int code = 0;
    if (!TarvosGetMOXInstallPath(&inst, &code) || inst == nullptr) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetMOXInstallPath() failed. error<0x%x>", code);
        set_code(lpErrCode, code);
        return std::nullopt;
    }
    std::string path = inst;
    std::free(inst);
    // Callers pass an uninitialised record; this reset gives its fields defined values before the
    // settings are read.
    conf = NMP_PERF_CONF{};
    if (!TarvosGetConfPerfInfo(&conf, &code)) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "TarvosGetConfPerfInfo() failed. error<0x%x>", code);
        set_code(lpErrCode, code);
        return std::nullopt;
    }
    return path + "/" + conf.path;
}

// Signal 0 delivers nothing and just tests the pid. EPERM means that the process exists but may
// not be signalled, so it counts as alive. After a false result errno still holds the reason,
// which NmpPerfKillProc picks up.
bool alive(int pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace
}  // namespace mdadmn

using namespace mdadmn;

extern "C" {

// Returns 1 when a collector may be started. A 0 has two meanings, told apart by the error code:
// MDADMN_PERF_RUNNING for a collector found, another code for settings or an install path that
// could not be read.
int NmpPerfRestartCheck(int* pid, int* lpErrCode) {
    if (pid != nullptr) *pid = 0;
    NMP_PERF_CONF conf;
    const std::optional<std::string> exe = collector_path(conf, lpErrCode);
    if (!exe) return 0;
    const auto pids = cs::pids_running(*exe);
    if (pids && !pids->empty()) {
        if (pid != nullptr) *pid = pids->front();
        set_code(lpErrCode, MDADMN_PERF_RUNNING);
        return 0;
    }
    set_code(lpErrCode, MDADMN_OK);
    return 1;
}

// Sends sig first and falls back to SIGKILL. The settings give the number of tries, and unreadable
// settings do not prevent the stop.
void NmpPerfKillProc(int pid, int sig) {
    int tries = kDefaultKillRetry, code = 0;
    NMP_PERF_CONF conf{};
    if (TarvosGetConfPerfInfo(&conf, &code)) {
        tries = conf.kill_retry;
    } else {
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "TarvosGetConfPerfInfo() failed. kill retry count set to default<%d>. ",
                 kDefaultKillRetry);
    }
    // For kill(), 0 and negative pids address process groups or every process, and 1 is init, so
    // none of them may get past this point.
    if (pid <= 1) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "process(%d) not started.", pid);
        return;
    }
    // The signal's result is not looked at: a process already gone is seen by the looks.
    cs::PidStop stop;
    stop.pid = pid;
    stop.look_before_steps = false;
    int gone_errno = 0;
    // The errno of the failing probe is saved at once, before logging or another call can
    // overwrite it; the exit message prints it.
    stop.ended = [pid, &gone_errno] {
        if (alive(pid)) return false;
        gone_errno = errno;
        return true;
    };
    stop.steps.push_back({sig, tries, std::chrono::seconds(1)});
    // When sig is SIGKILL already, a second step would repeat the first, so it is left out.
    if (sig != SIGKILL) stop.steps.push_back({SIGKILL, tries, std::chrono::seconds(1)});
    cs::stop_pid(stop, [fn = __func__, pid, &gone_errno](const cs::StopReport& r) {
        if (r.event == cs::StopEvent::ended)
            ADMN_LOG_AS(fn, MOXLOG_LEVEL_INFO, "process(%d) exit. (sig=%d try=%d errno=%d)", pid,
                        r.signal, r.look, gone_errno);
        if (r.event == cs::StopEvent::step_passed && r.signal != SIGKILL)
            ADMN_LOG_AS(fn, MOXLOG_LEVEL_WARNING, "process(%d) is still existing, try %d signal.",
                        pid, SIGKILL);
        return true;
    });
}

BOOL NmpPerfStart(const char* selection, const char* caller, int* lpErrCode) {
    if (selection == nullptr || caller == nullptr) {
        set_code(lpErrCode, MDADMN_ERR_NULL);
        return FALSE;
    }
    int running = 0;
    // A running collector makes the start fail, with the code that the check has already stored.
    if (NmpPerfRestartCheck(&running, lpErrCode) != 1) return FALSE;
    NMP_PERF_CONF conf;
    const std::optional<std::string> exe = collector_path(conf, lpErrCode);
    if (!exe) return FALSE;
    // Disabled statistics stop just the agent's own start, which succeeds with
    // MDADMN_PERF_DISABLED and no process. Another caller gets a warning and the collector starts
    // anyway.
    if (conf.enable == 0) {
        if (std::strcmp(caller, "mdagent") == 0) {
            set_code(lpErrCode, MDADMN_PERF_DISABLED);
            return TRUE;
        }
        ADMN_LOG(MOXLOG_LEVEL_WARNING,
                 "The function of mirror statistics is disabled, but it is started by %s.", caller);
    }
    cs::ChildSpec spec;
    spec.path = *exe;
    spec.argv = {"moxmdperf", "--start", "-n", selection};
    int error = 0;
    bool exec_failed = false;
    std::optional<cs::Child> child = cs::Child::start(spec, &error, &exec_failed);
    if (!child) {
        if (exec_failed) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "execv() failed.errno<0x%0x>", error);
            set_code(lpErrCode, 1 << 8);  // the wait status of a child that exits 1
        } else {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "fork() failed.errno<0x%0x>", error);
            set_code(lpErrCode, MDADMN_PERF_FORK);
        }
        return FALSE;
    }
    const int pid = child->pid();
    std::optional<cs::ChildResult> end;
    for (int poll = 0; poll < kStartPolls && !end; ++poll) {
        // Poll 0 does not wait, so a child that ended quickly costs no second.
        end = poll == 0 ? child->poll() : child->poll_for(std::chrono::seconds(1));
        if (end && end->end == cs::ChildEnd::wait_failed) {
            ADMN_LOG(MOXLOG_LEVEL_ERROR, "waitpid(%d) failed. errno<%d>", pid, end->value);
            set_code(lpErrCode, MDADMN_PERF_START_FAILED);
            return FALSE;
        }
    }
    // The loop may run out without a result; this is the last second of the 30.
    if (!end) end = child->poll_for(std::chrono::seconds(1));
    if (!end) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "child(%d) timeout. (30sec)", pid);
        // The kill is followed by a wait so that the child is reaped and leaves no zombie.
        child->kill(SIGKILL);
        child->wait();
        set_code(lpErrCode, MDADMN_PERF_START_FAILED);
        return FALSE;
    }
    if (end->end != cs::ChildEnd::exited) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "child(%d) unknown status. (status=0x%08x)", pid,
                 static_cast<unsigned>(end->wait_status));
        set_code(lpErrCode, MDADMN_PERF_START_FAILED);
        return FALSE;
    }
    if (end->value != 0) {
        ADMN_LOG(MOXLOG_LEVEL_ERROR, "child(%d) abnormal exit. (status=0x%08x)", pid,
                 static_cast<unsigned>(end->value));
        // The caller gets the whole wait status, not the exit code: a child that exits 3 gives 3
        // << 8, that is 768.
        set_code(lpErrCode, end->wait_status);
        return FALSE;
    }
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

BOOL NmpPerfTerminate(int* lpErrCode) {
    int pid = 0, code = 0;
    if (!TarvosGetShmPerfPid(&pid, &code)) pid = 0;
    // A recorded pid outlives its collector and may be reused by another program, which
    // SIGUSR1 would end: it counts only while it still runs the collector.
    NMP_PERF_CONF conf;
    if (pid > 0) {
        const std::optional<std::string> exe = collector_path(conf, &code);
        if (!exe || cs::process_exe(pid) != *exe) pid = 0;
    }
    // Without a usable recorded pid the collector is looked for by its executable. None found is a
    // success, as there is nothing to stop.
    if (pid == 0) {
        int scan = 0;
        if (NmpPerfRestartCheck(&pid, &scan) == 1) {
            set_code(lpErrCode, MDADMN_OK);
            return TRUE;
        }
        // The check returned 0, so a code other than MDADMN_PERF_RUNNING means that the search
        // itself failed and pid is not set.
        if (scan != MDADMN_PERF_RUNNING) {
            set_code(lpErrCode, scan);
            return FALSE;
        }
    }
    NmpPerfKillProc(pid, SIGUSR1);
    set_code(lpErrCode, MDADMN_OK);
    return TRUE;
}

// For the agent a live process is not enough: its shared status must be 1 or 2 as well. With a
// null moduleType the status is not looked at.
BOOL NmpPerfIsProcessRun(int* pid, int* moduleType) {
    if (!JupIsProcessRun(pid, moduleType)) return FALSE;
    if (moduleType == nullptr || *moduleType != MDADMN_MODULE_AGENT) return TRUE;
    int status = 0, code = 0;
    if (!TarvosGetShmAgentStatus(&status, &code)) return FALSE;
    if (status != 2 && status != 1) {
        ADMN_LOG(MOXLOG_LEVEL_INFO, "The agent status is :%d", status);
        return FALSE;
    }
    return TRUE;
}

void NmpTimerStart(struct timeval* start) {
    if (start != nullptr) gettimeofday(start, nullptr);
}

// Seconds since NmpTimerStart by the wall clock, with the microseconds as fraction: a start at
// 10.75 and a stop at 12.25 give 1.5. A null start gives 0.
double NmpTimerStop(const struct timeval* start) {
    if (start == nullptr) return 0;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6) -
           (static_cast<double>(start->tv_sec) + static_cast<double>(start->tv_usec) / 1e6);
}

}  // extern "C"
