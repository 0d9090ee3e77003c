// Supervision of the heartbeat programs and of the network-partition process: one thread
// per process starts it, waits for its end and applies the configured recovery (nothing,
// stop, halt, reboot, or restart up to a count and then a retry-over action). Also the
// parent checks and the clean-up of processes a previous node manager left running.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cs_child.h"
#include "cs_daemon.h"
#include "cs_run.h"
#include "cs_signals.h"
#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "shmnm.h"

namespace {

constexpr int hb_exec_failed = 16;
constexpr int np_exec_failed = 1;

void* thread_result(const char* text) {
    return const_cast<char*>(text);
}

struct EventFor {
    int event;
    int act;
    const char* name;
};

// Stop, halt or reboot asked of the process manager by a recovery value.
EventFor recovery_action(int value) {
    switch (value) {
        case 2:
            return {moxlog::id_of<nm_ev::shutdown_requested>, NM_ACT_HALT, "recover:halt"};
        case 3:
            return {moxlog::id_of<nm_ev::reboot_requested>, NM_ACT_REBOOT, "recover:reboot"};
        default:
            return {moxlog::id_of<nm_ev::stop_requested>, NM_ACT_STOP, "recover:stop"};
    }
}

void request(const EventFor& what) {
    NMLOG(4, "%s", what.name);
    nm_event(what.event);
    post_pm_action(what.act);
}

// Recovery values 0 to 3 end the supervisor with its result; any other restarts (null).
const char* recover_without_restart(int recover) {
    if (recover == 0) {
        NMLOG(4, "recover:none");
        return "3";
    }
    if (recover < 1 || recover > 3) return nullptr;
    request(recovery_action(recover));
    return recover == 1 ? "4" : recover == 2 ? "5" : "6";
}

// How a supervised process ended, logged by its supervisor once it has been reaped.
void log_end(const char* who, const cs::ChildResult& r) {
    if (r.end == cs::ChildEnd::signalled) {
        NMLOG(1, "%s process abnormal exit(stat:0x%08x,errno:%d)", who, r.value, 0);
    } else if (r.value != 0) {
        NMLOG(1, "%s process error exit(ret:%d,stat:0x%08x)", who, r.value, r.value << 8);
    } else {
        NMLOG(8, "%s process exit", who);
    }
}

// Waits up to `seconds` in steps of 100 ms for the readiness signal of `pid`.
bool wait_ready(int seconds, pid_t pid) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (bstart == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return bstart == pid;
}

// Starts a supervised program; a program that cannot be run counts as a child that ended
// with the exec failure status, as the recovery then treats it like any other end.
std::optional<cs::Child> start_program(const char* path, std::vector<std::string> argv,
                                       int exec_failed, const char* exec_call) {
    cs::ChildSpec spec;
    spec.path = path;
    spec.argv = std::move(argv);
    spec.exec_failed_status = exec_failed;
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) NMLOG(1, "%s(%s) failed(errno:%d)", exec_call, path, error);
    return child;
}

}  // namespace

int actretryover(int retryover) {
    if (retryover == 0) {
        NMLOG(4, "recover:none");
        return 0;
    }
    request(recovery_action(retryover));
    return 0;
}

void* execproc(void* arg) {
    auto& entry = *static_cast<nm_typelist*>(arg);
    const char* result = "0";
    for (int count = 0; count <= entry.retry; ++count) {
        NMLOG(4, "exec %s process(count:%d,max:%d)", entry.type, count, entry.retry);
        const bool restart = count > 0;
        if (restart) {
            pthread_mutex_lock(&g_nm.recovermtx);
            bstart = 0;
            cs::on_signal_from(SIGUSR1, usr1_recv);
        }
        auto child =
            start_program(entry.path, {cs::program_name(entry.path)}, hb_exec_failed, "execlp");
        cs::ChildResult end{cs::ChildEnd::exited, hb_exec_failed};
        if (child) {
            if (int ret = shmnm_setpinfo(entry.type, child->pid()); ret != 0)
                NMLOG(2, "shmnm_setpinfo(%s,%d) failed(ret:%d)", entry.type, child->pid(), ret);
            entry.pid = child->pid();
        }
        if (restart) {
            if (child && wait_ready(entry.initwait, child->pid()))
                NMLOG(4, "bstart is TRUE:initialized(%s)", entry.type);
            else
                NMLOG(1, "initialize(%s) timeout", entry.type);
            cs::on_signal(SIGUSR1, nullptr);
            bstart = 0;
            pthread_mutex_unlock(&g_nm.recovermtx);
            if (child) {
                NMLOG(4, "send SIGUSR2(RESTART) -> TYPE:%s,PID:%d", entry.type, child->pid());
                child->kill(SIGUSR2);
            }
        }
        if (child) {
            NMLOG(4, "waitpid(type:%s,pid:%d)", entry.type, child->pid());
            end = child->wait();
            if (end.end == cs::ChildEnd::wait_failed) {
                NMLOG(1, "waitpid(%s) failed(errno:%d)", entry.type, end.value);
                entry.pid = 0;
                result = "2";
                break;
            }
        }
        entry.pid = 0;
        log_end(entry.type, end);

        int act = 0;
        getact(&act);
        if (is_ending_action(act)) {
            NMLOG(4, "action:0x%08x(%s end)", act, entry.type);
            break;
        }
        NMLOG(1, "try recover %s process(action:0x%08x,recover:%d)", entry.type, act,
              entry.recover);
        nm_event(nm_ev::process_ended, entry.type);
        if (const char* ended = recover_without_restart(entry.recover)) {
            result = ended;
            break;
        }
        if (count < entry.retry) {
            nm_event(nm_ev::process_restart, entry.type);
            NMLOG(4, "%s process will be restarted", entry.type);
            continue;
        }
        NMLOG(1, "retry count is over(%d). not restart(%s)", entry.retry + 1, entry.type);
        NMLOG(4, "set resource(%s) status to OFFLINE", entry.type);
        if (int ret = shmnm_settypestat(entry.type, NM_OFFLINE); ret != 0) {
            NMLOG(1, "shmnm_settypestat(%s) failed(ret:%d)", entry.type, ret);
        } else if (int r = sem_set_statchange(); r != 0) {
            NMLOG(1, "sem_set_statchange() failed(ret:%d)", r);
        }
        actretryover(entry.retryover);
        break;
    }
    NMLOG(8, "execproc(%s) exit", entry.type);
    return thread_result(result);
}

void* execnpproc(void*) {
    char path[1024] = {};
    bool signalled = false;
    auto signal_main = [&signalled] {
        if (signalled) return;
        signalled = true;
        pthread_mutex_lock(&g_nm.npmutex);
        pthread_cond_signal(&g_nm.npcond);
        pthread_mutex_unlock(&g_nm.npmutex);
    };
    const char* result = "0";
    if (int ret = loadpath("nm", path); ret != 0) {
        NMLOG(1, "loadpath(nm) failed(ret:%d)", ret);
        signal_main();
        NMLOG(8, "npexecproc() exit");
        return thread_result("7");
    }
    const std::shared_ptr<const nm_policy> policy = nm_pol();
    const nm_policy& p = *policy;
    for (int count = 0; count <= p.nppretry; ++count) {
        NMLOG(4, "exec npproc process(count:%d,max:%d)", count, p.nppretry);
        if (count > 0) pthread_mutex_lock(&g_nm.recovermtx);
        auto child = start_program(path, {cs::program_name(path), "--np"}, np_exec_failed, "execv");
        if (count > 0) pthread_mutex_unlock(&g_nm.recovermtx);
        cs::ChildResult end{cs::ChildEnd::exited, np_exec_failed};
        if (child) {
            g_nm.npprocpid = child->pid();
            if (int ret = shmnm_setnppid(child->pid()); ret != 0)
                NMLOG(2, "shmnm_setnppid(%d) failed(ret:%d)", child->pid(), ret);
            if (count == 0) signal_main();
            NMLOG(4, "waitpid(npproc,pid:%d)", child->pid());
            end = child->wait();
        }
        g_nm.npprocpid = 0;
        shmnm_setnppid(0);
        if (end.end == cs::ChildEnd::wait_failed) {
            NMLOG(1, "waitpid(npproc) failed(errno:%d)", end.value);
            result = "2";
            break;
        }
        log_end("npproc", end);
        int act = 0;
        getact(&act);
        if (is_ending_action(act)) {
            NMLOG(4, "action:0x%08x(npproc end)", act);
            break;
        }
        NMLOG(1, "try recover npproc process(action:0x%08x,recover:%d)", act, p.npprecover);
        nm_event(nm_ev::process_ended, "nm");
        if (const char* ended = recover_without_restart(p.npprecover)) {
            result = ended;
            break;
        }
        if (count < p.nppretry) {
            nm_event(nm_ev::process_restart, "nm");
            NMLOG(4, "npproc process will be restarted");
            continue;
        }
        NMLOG(1, "retry count is over(%d). not restart(npproc)", p.nppretry + 1);
        actretryover(p.nppretryover);
        break;
    }
    NMLOG(8, "npexecproc() exit");
    return thread_result(result);
}

namespace {

// The parent's program compared with the program of a policy type.
int check_parent(const char* type, const char* label, int mismatch) {
    char expected[1024] = {};
    if (int ret = policy_program(type, expected, sizeof expected); ret != 0) return ret;
    const std::string parent = cs::process_exe(getppid());
    if (parent == expected) return 0;
    NMLOG(1, "parent:%s,%s:%s", parent.c_str(), label, expected);
    return mismatch;
}

// SIGUSR1 to a left-over process, then SIGKILL when it is still there five seconds later.
void stop_leftover(pid_t pid) {
    kill(pid, SIGUSR1);
}

void reap_leftover(pid_t pid) {
    cs::PidStop stop;
    stop.pid = pid;
    stop.watch = cs::StopWatch::exists;
    stop.steps = {{0, 5, std::chrono::seconds(1)}, {SIGKILL, 0, std::chrono::seconds(0)}};
    cs::stop_pid(stop, [fn = __func__, pid](const cs::StopReport& r) {
        if (r.event == cs::StopEvent::step_passed && r.step == 0)
            NMLOG_AS(fn, 2, "pid:%d still exists -> SIGKILL", static_cast<int>(pid));
        return true;
    });
}

}  // namespace

int checkexec() {
    return check_parent("pm", "pm", 55);
}

int checkexec_np() {
    return check_parent("nm", "nm", 56);
}

int killhbproc() {
    int size = 0;
    int ret = shmnm_enumtype(nullptr, &size);
    if ((ret != 0 && ret != SHMNM_SHORTBUF) || size <= 0) {
        NMLOG(1, "shmnm_enumtype() failed(ret:%d,size:%d)", ret, size);
        return 19;
    }
    std::vector<char> buf(static_cast<size_t>(size) + 2, '\0');
    if ((ret = shmnm_enumtype(buf.data(), &size)) != 0) {
        NMLOG(1, "shmnm_enumtype() failed(ret:%d)", ret);
        return 19;
    }
    for (const char* type = mszfirst(buf.data()); type != nullptr; type = msznext(type)) {
        pid_t pid = 0;
        if ((ret = shmnm_getpinfo(type, &pid)) != 0) {
            NMLOG(1, "shmnm_getpinfo(%s) failed(ret:%d)", type, ret);
            continue;
        }
        if (pid == 0) continue;
        char program[1024] = {};
        if ((ret = policy_program(type, program, sizeof program)) != 0) {
            NMLOG(1, "program of %s unknown(ret:%d)", type, ret);
            continue;
        }
        if (!process_runs_program(pid, program)) continue;
        NMLOG(4, "pid:%d,name:%s,lanhb:%s", static_cast<int>(pid), type, program);
        stop_leftover(pid);
        if ((ret = shmnm_setpinfo(type, 0)) != 0)
            NMLOG(2, "shmnm_setpinfo(%s,0) failed(ret:%d)", type, ret);
        reap_leftover(pid);
    }
    return 0;
}

int killnpproc() {
    pid_t pid = 0;
    if (shmnm_getnppid(&pid) != 0) pid = 0;
    if (pid == 0) return 0;
    char program[1024] = {};
    if (int ret = policy_program("nm", program, sizeof program); ret != 0) return ret;
    if (!process_runs_program(pid, program)) return 0;
    NMLOG(4, "pid:%d,name:%s,np:%s", static_cast<int>(pid), "nm", program);
    stop_leftover(pid);
    if (int ret = shmnm_setnppid(0); ret != 0) NMLOG(2, "shmnm_setnppid(0) failed(ret:%d)", ret);
    reap_leftover(pid);
    return 0;
}
