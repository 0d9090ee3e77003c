// The calls: a library entry inside the daemon or in a forked child, a program through the
// shell, the judgement of each result, and the count-down that marks what is due.
//
// Every program is started with the daemon's blocked stop signals (SIGINT, SIGABRT,
// SIGTERM): the agent's children are meant not to die of them. A shell that clears its
// blocked signals at start (dash does) loses them for what it runs. SIGCHLD is ignored by the
// daemon, so it is set to its default for the span of each call that waits for a child.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "cs_child.h"
#include "cs_run.h"
#include "cs_text.h"
#include "srad.h"

pid_t child_pid = 0;

namespace {

class SigchldDefault {
  public:
    SigchldDefault() {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &dfl, &old_);
    }
    ~SigchldDefault() { ::sigaction(SIGCHLD, &old_, nullptr); }
    SigchldDefault(const SigchldDefault&) = delete;
    SigchldDefault& operator=(const SigchldDefault&) = delete;

  private:
    struct sigaction old_ {};
};

bool is_bi(const service_control* s) {
    return std::strncmp(s->servicename, "_bi", 3) == 0;
}

int32_t dll_direct(event_control* ev, int32_t previous) {
    if (ev->entry == nullptr) {
        com_putlog(4, "event entry not found. [entry=%s]", ev->entry_name);
        return 0;
    }
    service_control* s = get_service(ev);
    if (s == nullptr) {
        com_putlog(4, "service_control not found. [entry=%s]", ev->entry_name);
        return 0;
    }
    char arg[8196] = {};
    if (ev->arg) cs::copy_field(arg, 8193, ev->arg);
    if (is_bi(s)) return reinterpret_cast<srad_bi_entry>(ev->entry)(daemon_ctrl_p, arg, previous);
    return reinterpret_cast<srad_entry>(ev->entry)(arg, previous);
}

int32_t ap_direct(event_control* ev, int32_t previous) {
    if (ev->filename[0] == '\0') {
        com_putlog(4, "AP command not found. (ap direct) [entry=%s]", ev->entry_name);
        return 0;
    }
    std::string command =
        "SERVICERESULT=" + std::to_string(previous) + "; export SERVICERESULT; " + ev->filename;
    if (ev->arg && std::strcmp(ev->arg, "0") != 0) {
        command += " ";
        command += ev->arg;
    }
    struct sigaction ign {
    }, old_pipe{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    SigchldDefault sigchld;
    cs::ChildSpec spec = cs::shell_spec(command);
    spec.keep_blocked_signals = true;
    // A direct program runs as long as it takes; the daemon waits for it.
    auto run = cs::run_piped(spec, std::chrono::hours(24 * 365));
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (run.result.end == cs::ChildEnd::not_started) {
        com_putlog(4, "popen(2) failed. (ap direct) [%s]", command.c_str());
        return 0;
    }
    return run.result.wait_status >= 0 ? (run.result.wait_status >> 8) & 0xff : 0;
}

int32_t direct(event_control* ev, int32_t previous) {
    return ev->type == SRAD_TYPE_DLL ? dll_direct(ev, previous) : ap_direct(ev, previous);
}

int32_t forked(event_control* ev, int32_t previous) {
    const bool dll = ev->type == SRAD_TYPE_DLL;
    SigchldDefault sigchld;
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (dll)
            com_putlog(4, "fork(2) failed. (dll fork) [entry=%s]", ev->entry_name);
        else
            com_putlog(4, "fork(2) failed. (ap fork) [%s]", ev->filename);
        return 0;
    }
    if (pid == 0) ::_exit(direct(ev, previous) & 0xff);
    child_pid = pid;
    auto end = cs::wait_pid(pid, std::chrono::seconds(ev->timeout));
    if (!end) {
        if (dll)
            com_putlog(4, "child process timeout. (dll fork) [entry=%s]", ev->entry_name);
        else
            com_putlog(4, "child process timeout. (ap fork) [%s]", ev->filename);
        ::kill(pid, SIGKILL);
        // Left to the reaping pass, which traces its end: it must have become a zombie
        // before SIGCHLD is ignored again, or the kernel would take it unseen.
        for (int i = 0; i < 500; ++i) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == pid)
                break;
            ::usleep(10000);
        }
        ev->tmoverf = 1;
        return 0;
    }
    return end->wait_status >= 0 ? (end->wait_status >> 8) & 0xff : 0;
}

int32_t call(event_control* ev, int32_t previous) {
    ev->tmoverf = 0;
    return ev->call == SRAD_CALL_FORK ? forked(ev, previous) : direct(ev, previous);
}

void store(event_control* ev, service_control* s, int32_t result) {
    ev->result = result;
    if (s) s->result = result;
}

// One EXEC call and its judgement; `flush` keeps a failure from calling the ACTIONs.
void call_exec(service_control* s, event_control* ev, bool flush) {
    if (ev->type == SRAD_TYPE_NONE) {
        com_putlog(4, "EXEC EVENT entry not found.   [service=%s, entry=%s]", s->servicename,
                   ev->entry_name);
        return;
    }
    const int32_t result = call(ev, s->result);
    if (result == 99) {
        shutdown_flag = 1;
    } else if (ev->type == SRAD_TYPE_AP && result == 127) {
        s->actf = 0;
        store(ev, s, 0);
    } else if (ev->tmoverf) {
        com_putlog(4, "EXEC EVENT error end. timeout occured. [entry=%s]", ev->entry_name);
        s->actf = 0;
        store(ev, s, 0);
    } else {
        store(ev, s, result);
        if (result != 0) {
            com_putlog(4, "EXEC EVENT error end. call ACTION EVENT. [entry=%s]", ev->entry_name);
            if (!flush) s->call_actionf = 1;
        }
    }
}

void call_action(service_control* s, event_control* ev) {
    if (ev->type == SRAD_TYPE_NONE) {
        com_putlog(4, "ACTION EVENT entry not found.   [service=%s, entry=%s]", s->servicename,
                   ev->entry_name);
        return;
    }
    const int32_t result = call(ev, s->result);
    if (result == 99) {
        shutdown_flag = 1;
        return;
    }
    if (ev->tmoverf) {
        com_putlog(4, "ACTION EVENT error end. timeout occured. [entry=%s]", ev->entry_name);
        store(ev, s, 0);
        return;
    }
    store(ev, s, result);
    if (ev->type == SRAD_TYPE_AP && result == 127) s->actf = 0;
    if (result != 0) com_putlog(4, "ACTION EVENT error end. [entry=%s]", ev->entry_name);
}

// INIT or QUIT calls of every enabled service; true when all returned 0.
bool call_once(bool init) {
    const char* what = init ? "INIT" : "QUIT";
    bool all_zero = true;
    for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
        if (!s->actf) {
            com_putlog(4, "service_control flag is false. (%s EVENT) [service=%s]", what,
                       s->servicename);
            continue;
        }
        for (event_control* ev = init ? s->init_top : s->quit_top; ev; ev = ev->next) {
            if (ev->type == SRAD_TYPE_NONE) {
                com_putlog(4, "Invalid EVENT Type. (%s EVENT) [entry=%s]", what, ev->entry_name);
                continue;
            }
            const int32_t result = call(ev, 0);
            store(ev, s, result);
            if (ev->type == SRAD_TYPE_AP && result == 127) {
                if (init)
                    com_putlog(4, "INIT EVENT failed. [%s]", ev->filename);
                else
                    com_putlog(4, "QUIT EVENT failed. [entry=%s]", ev->entry_name);
            }
            if (result != 0) all_zero = false;
        }
    }
    return all_zero;
}

void call_named(const char* entry, const char* label, bool flush) {
    for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
        for (event_control* ev = s->exec_top; ev; ev = ev->next) {
            if (std::strcmp(ev->entry_name, entry) != 0) continue;
            com_putlog(2, "EXEC EVENT(%s) start. [service=%s, entry=%s]", label, s->servicename,
                       ev->entry_name);
            call_exec(s, ev, flush);
            com_putlog(2, "EXEC EVENT(%s) end.   [service=%s, entry=%s]", label, s->servicename,
                       ev->entry_name);
            ev->callflag = 0;
        }
    }
}

}  // namespace

int ucall_init() {
    return call_once(true) ? 0 : -1;
}

void ucall_quit() {
    call_once(false);
}

void ucall_call_flush() {
    call_named("analyze", "flush", true);
}

void ucall_call_background_off() {
    call_named("background_off", "background_off", false);
}

void ucall_cntdown(time_t now) {
    bool disk_due = false;
    for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
        if (!s->actf) continue;
        for (event_control* ev = s->exec_top; ev; ev = ev->next) {
            if (std::strcmp(ev->entry_name, "background_off") == 0) {
                ev->callflag = 0;
                continue;
            }
            if (now < ev->exectime) continue;
            if (std::strcmp(ev->entry_name, "disk_monitor") == 0) {
                ev->callflag = 1;
                ev->exectime = static_cast<int32_t>(now + ev->interval);
                disk_due = true;
                continue;
            }
            if (std::strcmp(ev->entry_name, "disk_analyze") == 0) {
                bool monitor_due = false;
                for (event_control* other = s->exec_top; other; other = other->next) {
                    if (std::strcmp(other->entry_name, "disk_monitor") == 0 &&
                        now >= other->exectime)
                        monitor_due = true;
                }
                if (disk_due || monitor_due) {
                    disk_due = true;
                    com_putlog(2, "disk_analyze event skipped.");
                    continue;
                }
            }
            ev->callflag = 1;
            ev->exectime = static_cast<int32_t>(now + ev->interval);
        }
    }
}

void ucall_exec() {
    for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
        for (event_control* ev = s->exec_top; ev; ev = ev->next) {
            if (!ev->callflag) continue;
            com_putlog(2, "EXEC EVENT start. [service=%s, entry=%s]", s->servicename,
                       ev->entry_name);
            call_exec(s, ev, false);
            com_putlog(2, "EXEC EVENT end.   [service=%s, entry=%s]", s->servicename,
                       ev->entry_name);
            ev->callflag = 0;
        }
        if (s->call_actionf == 1) {
            for (event_control* ev = s->action_top; ev; ev = ev->next) {
                com_putlog(2, "ACTION EVENT start. [service=%s, entry=%s]", s->servicename,
                           ev->entry_name);
                call_action(s, ev);
                com_putlog(2, "ACTION EVENT end.   [service=%s, entry=%s]", s->servicename,
                           ev->entry_name);
            }
            s->call_actionf = 0;
        }
    }
    for (service_control* s = daemon_ctrl_p->service_control_top; s; s = s->next) {
        for (event_control* ev = s->exec_top; ev; ev = ev->next) ev->callflag = 0;
        s->call_actionf = 0;
    }
}

void ucall_interval() {
    ucall_cntdown(std::time(nullptr));
    ucall_exec();
}
