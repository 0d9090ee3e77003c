// Process checks of the resource monitor: the parent check at start-up, whether a pid
// runs a given program, and the guarded signallers that never hit a reused pid.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cs_child.h"
#include "cs_run.h"
#include "moxxml.h"
#include "rm.h"

namespace {

// The target of "/proc/PID/exe"; empty when it cannot be read or is 1024 bytes or longer
// (the room the monitor has always read it into).
std::string exe_of(pid_t pid) {
    std::string exe = cs::process_exe(pid);
    if (exe.size() >= 1024) return {};
    return exe;
}

// `sig`, then `checks` looks 100 ms apart, then SIGKILL and `kill_checks` looks: the
// ladder of the guarded signallers, which watch a process that need not be the monitor's.
cs::PidStop nochild_stop(pid_t pid, int sig, int checks, int kill_checks) {
    cs::PidStop stop;
    stop.pid = pid;
    stop.watch = cs::StopWatch::exists;
    stop.steps.push_back({sig, checks, std::chrono::milliseconds(100)});
    if (sig != SIGKILL)
        stop.steps.push_back({SIGKILL, kill_checks, std::chrono::milliseconds(100)});
    return stop;
}

int read_policy_text(const char* policy, const char* key, char* buf, int size) {
    int ret = xmllib_load_policy(policy);
    if (ret != 0) {
        RMLOG(1, "xmllib_load_policy(%s) failed(ret:%d)", policy, ret);
        return RM_NG;
    }
    ret = rm_get_text(key, buf, size);
    if (ret != 0) RMLOG(1, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
    int uret = xmllib_unload_policy(policy);
    if (uret != 0) RMLOG(1, "xmllib_unload_policy(%s) failed(ret:%d)", policy, uret);
    return ret == 0 ? RM_OK : RM_NG;
}

}  // namespace

int rm_checkexec() {
    int ret = xmllib_init(RM_TYPE);
    if (ret != 0) {
        RMLOG(1, "xmllib_init() failed. (ret=%#x)", ret);
        return RM_NG;
    }
    char inst[1024] = {};
    char pmpath[1024] = {};
    int result = read_policy_text("all", "/root/all/path", inst, sizeof inst);
    if (result == RM_OK) result = read_policy_text("pm", "/root/pm/path", pmpath, sizeof pmpath);
    if (result == RM_OK) {
        std::string expected = std::string(inst) + "/" + pmpath;
        std::string parent = exe_of(getppid());
        if (parent != expected) {
            RMLOG(1, "parent:%s,pm:%s", parent.c_str(), expected.c_str());
            result = 9;
        }
    }
    if ((ret = xmllib_term()) != 0) RMLOG(1, "xmllib_term() failed. (ret=%#x)", ret);
    return result;
}

int rm_check_pid(const char* type, pid_t pid) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    struct stat st {};
    if (stat(link, &st) != 0) {
        RMLOG(1, "stat(%s) failed(err=%d).", link, errno);
        return 0;
    }
    std::string exe = exe_of(pid);
    std::string::size_type slash = exe.rfind('/');
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (name.empty()) {
        RMLOG(1, "str:%s", exe.c_str());
        return 0;
    }
    char plain[32], underscored[32];
    std::snprintf(plain, sizeof plain, "mox%s", type);
    std::snprintf(underscored, sizeof underscored, "mox_%s", type);
    if (name == plain || name == underscored) {
        RMLOG(8, "type:%s str:%s", type, name.c_str());
        return 1;
    }
    RMLOG(1, "type:%s str:%s", type, name.c_str());
    return 0;
}

int rm_killproc_ex(pid_t pid, int sig, const char* path) {
    if (pid <= 0 || path == nullptr || exe_of(pid) != path) return RM_OK;
    RMLOG(1, "pid:%d, name:%s, mon:%s", pid, path, path);
    cs::PidStop stop = nochild_stop(pid, sig, 30, 30);
    stop.look_before_steps = false;
    const cs::StopResult end = cs::stop_pid(stop, [fn = __func__, pid](const cs::StopReport& r) {
        if (r.event == cs::StopEvent::ended) RMLOG_AS(fn, 4, "exit process.(pid=%d)", pid);
        if (r.event == cs::StopEvent::step_passed && r.signal != SIGKILL)
            RMLOG_AS(fn, 2, "exist process(pid=%d), retry.", pid);
        return true;
    });
    if (end.end == cs::StopEnd::ended) return RM_OK;
    RMLOG(1, "not exit process.(pid=%d)", pid);
    return 6;
}

void rm_killproc_nochild(RM_PROC_INFO* prc, RM_MON_INFO* pmon, int timeout) {
    const pid_t pid = prc->npid;
    if (pid <= 1) {
        RMLOG(8, "process(%d) not started.", pid);
        return;
    }
    cs::PidStop stop = nochild_stop(pid, prc->nsig, timeout > 0 ? timeout * 10 : 100, 100);
    cs::stop_pid(stop, [fn = __func__, pid, pmon](const cs::StopReport& r) {
        switch (r.event) {
            case cs::StopEvent::before_step:
                // A pid that now runs another program is not the monitor's to signal.
                return rm_check_pid(pmon->rsc.sztype, pid) == 1;
            case cs::StopEvent::ended:
                RMLOG_AS(fn, 4, "process(%d) exit. (sig=%d try=%d errno=%d)", pid, r.signal, r.look,
                         errno);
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
