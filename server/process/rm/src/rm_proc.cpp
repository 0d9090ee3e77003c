// Process checks of the resource monitor: the parent check at start-up, whether a pid
// runs a given program, and the guarded signallers that never hit a reused pid.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

bool exists(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Sends `sig`, then polls `checks` times 100 ms apart; true when the process is gone.
bool signal_and_wait(pid_t pid, int sig, int checks, int* tries) {
    kill(pid, sig);
    for (int i = 1; i <= checks; ++i) {
        usleep(100000);
        if (!exists(pid)) {
            *tries = i;
            return true;
        }
    }
    return false;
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
    int tries = 0;
    for (int current = sig;; current = SIGKILL) {
        if (signal_and_wait(pid, current, 30, &tries)) {
            RMLOG(4, "exit process.(pid=%d)", pid);
            return RM_OK;
        }
        if (current == SIGKILL) break;
        RMLOG(2, "exist process(pid=%d), retry.", pid);
    }
    RMLOG(1, "not exit process.(pid=%d)", pid);
    return 6;
}

void rm_killproc_nochild(RM_PROC_INFO* prc, RM_MON_INFO* pmon, int timeout) {
    const pid_t pid = prc->npid;
    if (pid <= 1) {
        RMLOG(8, "process(%d) not started.", pid);
        return;
    }
    int checks = timeout > 0 ? timeout * 10 : 100;
    int sig = prc->nsig;
    while (exists(pid) && rm_check_pid(pmon->rsc.sztype, pid) == 1) {
        int tries = 0;
        if (signal_and_wait(pid, sig, checks, &tries)) {
            RMLOG(4, "process(%d) exit. (sig=%d try=%d errno=%d)", pid, sig, tries, errno);
            return;
        }
        if (sig == SIGKILL) return;
        RMLOG(2, "process(%d) is still existing, try %d signal.", pid, SIGKILL);
        sig = SIGKILL;
        checks = 100;
    }
}
