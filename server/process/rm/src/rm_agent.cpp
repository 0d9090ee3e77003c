// Agent threads: one per agent process that monitor types need beside their monitors.
//
// A script agent is started and stopped by its script ("start"/"stop") and found by its
// program path; the "rd" agent is a child started directly and stopped by signals. Both
// are checked every `agentmonint` seconds and started again when gone; once the restarts
// of the daemon's life pass `agentmonretry`, the agent action is posted to moxpm.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "actctrl.h"
#include "cs_child.h"
#include "cs_daemon.h"
#include "cs_text.h"
#include "moxipc.h"
#include "moxxml.h"
#include "rm.h"
#include "shmrm.h"

namespace {

// The agent action of `finalact`; script agents also raise its event.
void agent_action(const RM_AGENTPROC_INFO* a, bool events, const char* pname) {
    struct Act {
        int finalact;
        int code;
        int event;
        const char* what;
    };
    static const Act acts[] = {
        {3, 0x2000001, moxlog::id_of<rm_ev::agent_failed_cluster_stop, const char*>, "STOP"},
        {4, 0x2000002, moxlog::id_of<rm_ev::agent_failed_shutdown, const char*>, "HALT"},
        {5, 0x2000003, moxlog::id_of<rm_ev::agent_failed_reboot, const char*>, "REBOOT"},
    };
    if (a->finalact == 1) {
        RMLOG(4, "action(%d) is none.", a->finalact);
        return;
    }
    for (const Act& act : acts) {
        if (act.finalact != a->finalact) continue;
        if (events) RMEVENT(act.event, pname);
        actctrl::hand_halt_to_pm(gprmlog, RM_TYPE, act.code, actctrl::HaltStop::at_post,
                                 [&act](actctrl::HaltStep step, int ret) {
                                     if (step == actctrl::HaltStep::post)
                                         RMLOG(1, "shmcm_setaction(%s) failed(ret:%d)", act.what,
                                               ret);
                                     else
                                         RMLOG(1, "sem_set_pmnotice() failed(ret:%d)", ret);
                                 });
        return;
    }
    RMLOG(1, "action(%d) is invalid.", a->finalact);
}

// True when a stop was asked for (logged; the end step has run).
bool agent_stopped(RmThread* ref) {
    if (!ref->stop_check()) return false;
    RMLOG(8, "interrupted. (ret=%d ref=%p tid=%#lx)", 0, static_cast<void*>(ref),
          static_cast<unsigned long>(pthread_self()));
    return true;
}

// Waits in one-second steps, looking for the stop; false when stopped.
bool agent_wait(RmThread* ref, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (agent_stopped(ref)) return false;
        ref->sleep_or_stop(std::chrono::seconds(1));
    }
    return true;
}

// After the action: nothing left to do but to wait for the stop.
void idle_until_cancelled(RmThread* ref) {
    while (!agent_stopped(ref)) ref->sleep_or_stop(std::chrono::milliseconds(500));
}

enum class Script { ok, failed, timeout, broken };

// Runs the agent's script with "start" or "stop" and waits up to `timeout` seconds.
Script run_script(const RM_AGENTPROC_INFO* a, const char* verb, int timeout) {
    const std::string cmd = std::string("\"$0\" ") + verb;
    pid_t pid = 0;
    if (rm_prcfork_siginit(cmd.c_str(), nullptr, &pid, a->tpath) != 0) {
        RMLOG(1, "prcfork_siginit() failed(%#x).", errno);
        return Script::broken;
    }
    // Looked at once a second while fewer than `timeout` seconds passed: 0 times out at once.
    std::optional<cs::ChildResult> done;
    for (int waited = 0;; ++waited) {
        if (waited >= timeout) {
            RMLOG(1, "script(%s) timeout(%d).", a->tpath, waited);
            if (rm_prckill(pid) != 0) RMLOG(1, "rm_prckill failed(%#x).", -1);
            return Script::timeout;
        }
        done = cs::wait_pid(pid, std::chrono::milliseconds(0));
        if (done) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    switch (done->end) {
        case cs::ChildEnd::wait_failed:
            RMLOG(1, "waitpid(%d) failed(%d).", pid, done->value);
            return Script::broken;
        case cs::ChildEnd::signalled:
            RMLOG(1, "script(%s) is aborted (exit=%#x)", a->tpath, done->wait_status);
            return Script::failed;
        default:
            if (done->value != 0) {
                RMLOG(1, "script(%s) NG(exit=%d)", a->tpath, done->value);
                return Script::failed;
            }
            RMLOG(4, "script(%s) OK", a->tpath);
            return Script::ok;
    }
}

// The started agent's process. A script that starts its agent in the background can end
// before its child runs the agent's program (a loaded machine, or a first look that finds
// the script already ended), so a missing program is looked for again for up to a second
// before it counts as a failed start and a second agent is started beside the first.
pid_t find_started(const char* path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const pid_t pid = rm_getpid(path);
        if (pid != 0 || std::chrono::steady_clock::now() >= until) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Marks the monitors of the agent's type as not ready until their programs report again.
void monitors_not_ready(const RM_AGENTPROC_INFO* a) {
    for (RM_MON_INFO* m = gprmmon_f; m != nullptr; m = m->next) {
        if (m->rsc.performflag == 0 || m->mon.td.pref == nullptr ||
            std::strcmp(m->rsc.sztype, a->type) != 0)
            continue;
        int ret = shmrm_setmonret(m->rsc.sztype, m->rsc.szname, 100);
        if (ret != 0)
            RMLOG(2, "shmrm_setmonret() failed. (type=%s name=%s ret=%d)", m->rsc.sztype,
                  m->rsc.szname, ret);
    }
}

}  // namespace

void rm_agent_path(char* field, const char* value) {
    if (value[0] == '/') {
        if (!cs::copy_field(field, 1024, value)) RMLOG(1, "agent path too long, cut. (%s)", value);
    } else {
        std::snprintf(field, 1024, "%s%s", rm_settings()->allpol.instpath, value);
    }
}

int rm_xml_getagentinfo(const char* type, RM_AGENTPROC_INFO* agent) {
    rm_strcopy(agent->type, sizeof agent->type, type);
    int ret = xmllib_load_policy(type);
    if (ret != 0) {
        RMLOG(1, "xmllib_load_policy() failed. (ret=%#x type=%s)", ret, type);
        return RM_NG;
    }
    const std::string root = std::string("/root/") + type + "/agent/";
    auto text = [&](const std::string& key, char* field) {
        char value[1024] = {};
        int r = rm_get_text(key.c_str(), value, sizeof value);
        if (r != 0) {
            RMLOG(2, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", r, key.c_str(),
                  static_cast<int>(sizeof value));
            return false;
        }
        rm_agent_path(field, value);
        return true;
    };
    auto number = [&](const std::string& key, int* field, int fallback) {
        int r = rm_get_int(key.c_str(), field);
        if (r != 0) {
            RMLOG(2, "xmllib_get_value() failed. (ret=%#x key=%s size=%d)", r, key.c_str(), 4);
            *field = fallback;
        }
    };
    int result = RM_NG;
    if (text(root + "script", agent->tpath)) {
        number(root + "act/timeout", &agent->startto, 15);
        number(root + "deact/timeout", &agent->stopto, 5);
        if (text(root + "target/name", agent->prcpath)) {
            number("/root/rm/agent/action", &agent->finalact, 1);
            result = RM_OK;
        }
    }
    if ((ret = xmllib_unload_policy(type)) != 0)
        RMLOG(1, "unload policy failed. (ret=%#x type=%s)", ret, type);
    return result;
}

void rm_exec_agent_cleanup(void*) {
    RMLOG(8, "start - ()");
    RMLOG(8, "end - ()");
}

void rm_exec_agentproc_cleanup(void* type) {
    rm_exec_agent_cleanup(type);
}

namespace {

RmThread* agent_enter(RM_AGENTPROC_INFO* a, void (*cleanup)(void*)) {
    RmThread* ref = pgrmtd_agent[a->tfuncnum].pref;
    ref->set_end_step(cleanup, a->type);
    ref->entered();
    return ref;
}

void agent_leave(RM_AGENTPROC_INFO* a, RmThread* ref) {
    a->monpid.store(0);
    ref->leave();
}

}  // namespace

void* rm_exec_agent(void* arg) {
    auto* a = static_cast<RM_AGENTPROC_INFO*>(arg);
    RmThread* ref = agent_enter(a, rm_exec_agent_cleanup);
    const char* pname = cs::program_name(a->prcpath);
    int restarts = 0;
    bool need_restart = false;
    int result = 0;
    // Start script, then the process by its path; false when the thread must end.
    auto start = [&]() {
        Script sc = run_script(a, "start", a->startto);
        if (sc == Script::broken) {
            result = 8;
            return false;
        }
        if (sc != Script::ok) {
            if (sc == Script::timeout) result = 6;
            need_restart = true;
            ++restarts;
            return true;
        }
        need_restart = false;
        pid_t pid = find_started(a->prcpath);
        a->monpid.store(pid > 0 ? pid : 0);
        if (pid <= 0) {
            RMLOG(1, "proc(%s) is no eixst. (ret=%d)", pname, pid);
            RMEVENT(rm_ev::agent_missing, pname);
            need_restart = true;
            ++restarts;
        }
        return true;
    };
    RMLOG(4, "script:%s starting(to:%d)...", a->tpath, a->startto);
    RMEVENT(rm_ev::agent_starting, pname);
    bool go_on = start();
    if (go_on) {
        RMLOG(4, "proc:%s monitoring...", a->prcpath);
        while (restarts <= a->agentmonretry) {
            if (!agent_wait(ref, a->agentmonint)) {
                result = 8;
                go_on = false;
                break;
            }
            if (need_restart) {
                RMLOG(2, "proc retry(num:%d) start.", restarts);
                RMEVENT(rm_ev::agent_restarted, pname);
                if (!start()) {
                    go_on = false;
                    break;
                }
                if (need_restart) continue;
            }
            const pid_t pid = a->monpid.load();
            if (kill(pid, 0) == 0) {
                RMLOG(8, "proc(%s:%d) alive.", pname, pid);
            } else if (errno == ESRCH) {
                RMLOG(1, "proc(%s:%d) not found.", pname, pid);
                RMEVENT(rm_ev::agent_missing, pname);
                need_restart = true;
                a->monpid.store(0);
                ++restarts;
                monitors_not_ready(a);
            } else {
                RMLOG(1, "kill(%d) failed(%d).", pid, errno);
            }
        }
        if (go_on) {
            result = 2;
            RMEVENT(rm_ev::agent_restarts_exceeded, pname, a->agentmonretry);
            agent_action(a, true, pname);
            idle_until_cancelled(ref);
        }
    }
    if (a->monpid.load() != 0) run_script(a, "stop", a->stopto);
    agent_leave(a, ref);
    RMLOG(8, "end - (ID:%d) (ret=%d)", a->tfuncnum, result);
    return nullptr;
}

void* rm_exec_agentproc(void* arg) {
    auto* a = static_cast<RM_AGENTPROC_INFO*>(arg);
    RmThread* ref = agent_enter(a, rm_exec_agentproc_cleanup);
    const char* pname = cs::program_name(a->tpath);
    int restarts = 0;
    bool need_restart = false;
    auto create = [&]() {
        cs::ChildSpec spec;
        spec.path = a->tpath;
        spec.argv = {pname};
        spec.exec_failed_status = 1;
        std::optional<cs::Child> child = cs::Child::start(spec);
        if (!child) return false;
        a->monpid.store(child->detach());
        return true;
    };
    if (create()) {
        RMLOG(4, "proc(%s:%d) is created.", a->tpath, a->monpid.load());
    } else {
        need_restart = true;
        ++restarts;
    }
    RMLOG(4, "proc:%s monitoring...", a->tpath);
    bool cancelled = false;
    while (restarts <= a->agentmonretry) {
        if (!agent_wait(ref, a->agentmonint)) {
            cancelled = true;
            break;
        }
        if (need_restart) {
            if (!create()) {
                ++restarts;
                continue;
            }
            RMLOG(4, "proc(path=%s pid=%d) is created, again.", a->tpath, a->monpid.load());
            need_restart = false;
        }
        const pid_t pid = a->monpid.load();
        std::optional<cs::ChildResult> done = cs::wait_pid(pid, std::chrono::milliseconds(0));
        if (done && done->end == cs::ChildEnd::wait_failed) {
            RMLOG(1, "waitpid() failed (pid=%d errno=%d).", pid, done->value);
            need_restart = false;
        } else if (done) {
            if (done->end == cs::ChildEnd::signalled) {
                RMLOG(1, "proc(path=%s pid=%d) terminated abnormally.", a->tpath, pid);
            } else {
                RMLOG(1, "proc(path=%s pid=%d) terminated (exitcode=%d).", a->tpath, pid,
                      done->value);
            }
            a->monpid.store(0);
            need_restart = true;
            ++restarts;
        } else {
            RMLOG(8, "proc(path=%s pid=%d) is running.", a->tpath, pid);
            need_restart = false;
        }
    }
    if (!cancelled) {
        agent_action(a, false, pname);
        idle_until_cancelled(ref);
    }
    // Stop: the stop signal, `stopto` seconds, then SIGKILL once.
    if (const pid_t pid = a->monpid.load(); pid != 0) {
        cs::PidStop stop;
        stop.pid = pid;
        stop.failed_look_waits = true;  // a failed look still comes a second on
        stop.steps = {{SIGUSR1, a->stopto, std::chrono::seconds(1)},
                      {SIGKILL, a->stopto, std::chrono::seconds(1)}};
        cs::stop_pid(stop, [fn = __func__, a, pid](const cs::StopReport& r) {
            switch (r.event) {
                case cs::StopEvent::look_failed:
                    RMLOG_AS(fn, 1, "waitpid(%d) failed(%d).", pid, r.error);
                    break;
                case cs::StopEvent::ended:
                    if (r.result.end == cs::ChildEnd::signalled) {
                        RMLOG_AS(fn, 1, "proc(path=%s pid=%d) terminated abnormally(%d), ignore.",
                                 a->tpath, pid, r.result.value);
                    } else {
                        RMLOG_AS(fn, 4, "proc(path=%s pid=%d) terminated (exitcode=%d).", a->tpath,
                                 pid, r.result.value);
                    }
                    break;
                case cs::StopEvent::step_passed:
                    if (r.signal != SIGKILL)
                        RMLOG_AS(fn, 2, "process(%d) is still existing, try %d signal.", pid,
                                 SIGKILL);
                    break;
                default:
                    break;
            }
            return true;
        });
    }
    agent_leave(a, ref);
    RMLOG(8, "end - (ID:%d)", a->tfuncnum);
    return nullptr;
}
