// The user-mode monitor thread: keeps the user-mode program running as a child of the
// daemon, starts it again a second after any end, and turns the way it ended into the
// monitor status and an event. Exit status 1 (it could not initialise) ends the restarts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "cs_child.h"
#include "rm.h"
#include "rm_resident.h"
#include "shmrm.h"

namespace {

void give_up(RM_MON_INFO* pmon, int code, const char* text) {
    pmon->mon.inst.store(RM_INST_STOP);
    rm_set_monstat(pmon, 257);
    RMEVENT(rm_ev::monitor_error, pmon->rsc.szname, code, text);
}

void store_pid(RM_MON_INFO* pmon, pid_t pid) {
    int ret = shmrm_setmonpid(pmon->rsc.sztype, pmon->rsc.szname, pid);
    if (ret != 0)
        RMLOG(1, "shmrm_setmonpid() failed. (%s/%s/%d)", pmon->rsc.sztype, pmon->rsc.szname, ret);
}

// Ends a program left running under the recorded pid (a previous daemon's child).
void end_leftover(RM_MON_INFO* pmon, const std::string& file) {
    RM_MONRSC_INFO& r = pmon->rsc;
    pid_t pid = 0;
    int ret = shmrm_getmonpid(r.sztype, r.szname, &pid);
    if (ret != 0) {
        RMLOG(1, "shmrm_getmonpid() failed. (ret=%d %s/%s)", ret, r.sztype, r.szname);
        return;
    }
    if (pid <= 0) return;
    if (kill(pid, 0) == 0) {
        RMLOG(4, "daemon exist. (%s/%s/%d)", r.sztype, r.szname, pid);
        if (rm_killproc_ex(pid, pmon->prc.nsig, file.c_str()) != 0) {
            RMLOG(1, "daemon not monitor(pid=%d, %s/%s).", pid, r.sztype, r.szname);
        } else {
            for (int i = 0; i < 10; ++i) {
                if (kill(pid, 0) != 0 && errno == ESRCH) {
                    RMLOG(4, "daemon end. (pid=%d)", pid);
                    break;
                }
                RMLOG(4, "daemon still exist. (pid=%d)", pid);
                sleep(1);
            }
        }
    }
    pmon->prc.npid = 0;
    store_pid(pmon, 0);
}

}  // namespace

void rm_monitor_user_cleanup(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RMLOG(4, "start - (type=%s rsc=%s inst=%08x)", pmon->rsc.sztype, pmon->rsc.szname,
          pmon->mon.inst.load());
    rm_killproc(&pmon->prc);
    pmon->prc.npid = 0;
    rm_set_endstat(pmon, true);
    RMLOG(4, "end - ()");
}

void* rm_monitor_user(void* arg) {
    auto* pmon = static_cast<RM_MON_INFO*>(arg);
    RM_MONRSC_INFO& r = pmon->rsc;
    RmThread* ref = rm_monthread_enter(pmon, rm_monitor_user_cleanup);
    RMLOG(4, "start - (type=%s rsc=%s first=%d wait=%d inst=%d tid=%#lx)", r.sztype, r.szname,
          r.bfstcall, r.nfstwait, pmon->mon.inst.load(),
          static_cast<unsigned long>(pthread_self()));
    const int start_inst = pmon->mon.inst.load() & 0xffff;
    pmon->prc = RM_PROC_INFO{};
    pmon->prc.nsig = SIGUSR1;
    const int fstwait = r.nfstwait > 0 ? r.nfstwait : 0;
    int result = RM_OK;
    std::string rel;
    std::string file;
    rmres::Program prog;
    auto interrupted = [&] {
        result = RM_CANCELLED;
        RMLOG(4, "interrupted. (ret=%d type=%s name=%s)", result, r.sztype, r.szname);
    };
    if (rmres::read_path(pmon, 1025, &rel) != 0) {
        result = RM_NG;
        give_up(pmon, 10, "Failed to getting policy.");
    } else if (file = std::string(rm_settings()->allpol.instpath) + rel;
               access(file.c_str(), X_OK) != 0) {
        result = 4;
        RMLOG(1, "access() failed. (path=%s errno=%d)", file.c_str(), errno);
        give_up(pmon, 4, "Not exist monitor command.");
    } else if (fstwait > 0 && rm_wait_monitor(pmon, fstwait) == RM_CANCELLED) {
        interrupted();
    } else {
        prog.set(pmon, file);
        rm_set_monstat(pmon, 1);
        if (start_inst == RM_INST_RESUME) {
            RMEVENT(rm_ev::monitor_resumed, r.szname);
        } else if (start_inst != 273) {
            RMEVENT(rm_ev::monitor_start, r.szname);
        }
        end_leftover(pmon, file);
        bool may_start = true;
        while (result == RM_OK) {
            if (rm_test_cancel(ref) == 0) {
                interrupted();
                break;
            }
            sleep(1);
            if (!may_start) continue;
            rm_set_monstat(pmon, 1);
            cs::ChildSpec spec;
            spec.path = prog.path;
            for (char* a : prog.argv)
                if (a != nullptr) spec.argv.emplace_back(a);
            spec.exec_failed_status = 7;
            int error = 0;
            bool exec_failed = false;
            std::optional<cs::Child> child = cs::Child::start(spec, &error, &exec_failed);
            int wstatus = 0;
            pid_t got = 0;
            if (exec_failed) {
                // The child could not load the program and is already reaped: exit 7.
                rm_set_monstat(pmon, 257);
                RMLOG(1, "execv() failed. (ret=%d path=%s errno=%d)", -1, prog.path.c_str(), error);
                RMEVENT(rm_ev::monitor_error, r.szname, 10, "Failed to monitor execution.");
                wstatus = 7 << 8;
                got = 1;
            } else if (!child) {
                result = RM_NG;
                RMLOG(1, "fork() failed. (errno=%d)", error);
                give_up(pmon, 10, "Failed to monitor executiion.");
                break;
            } else {
                const pid_t pid = child->detach();
                pmon->prc.npid = pid;
                store_pid(pmon, pid);
                int wait_errno = 0;
                for (;;) {
                    if (rm_test_cancel(ref) == 0) {
                        interrupted();
                        break;
                    }
                    // Looked at once a second; an end within that second is seen at once.
                    const auto second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                    std::optional<cs::ChildResult> end = cs::wait_pid(pid, std::chrono::seconds(1));
                    if (!end) continue;
                    if (end->end == cs::ChildEnd::wait_failed) {
                        // A failed look still comes a second on.
                        std::this_thread::sleep_until(second);
                        got = -1;
                        wait_errno = end->value;
                    } else {
                        got = pid;
                        wstatus = end->wait_status;
                    }
                    break;
                }
                store_pid(pmon, 0);
                if (got > 0) pmon->prc.npid = 0;
                if (result != RM_OK) break;
                if (got < 0) {
                    rm_set_monstat(pmon, 257);
                    RMLOG(1, "waitpid() failed. (ret=%d pid=%d errno=%d)", static_cast<int>(got),
                          pid, wait_errno);
                    RMEVENT(rm_ev::monitor_error, r.szname, 10, "Failed to waiting process.");
                    rm_killproc(&pmon->prc);
                    pmon->prc.npid = 0;
                    rm_elog_signal();
                    continue;
                }
            }
            if (WIFSIGNALED(wstatus)) {
                rm_set_monstat(pmon, 257);
                RMLOG(1, "Unable to get process exit status. (stat=0x%08x)", wstatus);
                RMEVENT(rm_ev::monitor_error, r.szname, 10, "Unable to getting status.");
            } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) {
                may_start = false;
                char msg[128] = {};
                int size = sizeof msg;
                int ret = shmrm_getdescript(nullptr, r.sztype, r.szname, msg, &size);
                msg[127] = '\0';
                if (ret != 0)
                    RMLOG(1, "shmrm_getdescript() failed. (ret=%d rsc=%s)", ret, r.szname);
                rm_set_monstat(pmon, 3);
                RMLOG(4, "initialize error. (rsc=%s stat=%d)", r.szname, 1);
                RMEVENT(rm_ev::monitor_error, r.szname, 1, msg);
                continue;
            } else {
                rm_set_monstat(pmon, 257);
                RMLOG(1, "userw exit abnormally. (rsc=%s stat=0x%08x)", r.szname, wstatus);
            }
            rm_elog_signal();
        }
    }
    RMLOG(4, "end - (ret=%d)", result);
    rm_monthread_leave(ref);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
