// Running a program and waiting for it: readiness is relayed to the launcher, and a stop
// request sends the stop signal and, after the wait time, SIGKILL.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cs_child.h"
#include "monp.h"

namespace {

constexpr int ticks_per_second = 10;

void relay_readiness() {
    if (gbmonpinited != 0 && gmonpppid > 0 && g_monp.my.initto > 0) {
        monp_tell_launcher_ready();
        gmonpppid = 0;
        gbmonpterm = 1;
    }
}

}  // namespace

int monp_create_process(const std::string& path, const std::vector<std::string>& argv, int wait,
                        int stop_signal, monp_run& run, const cs::Worker* owner) {
    const char* type = g_monp.kept.type;
    run = {};
    if (access(path.c_str(), X_OK) != 0) {
        MONPLOG(1, "access() failed. (type=%s errno=%d)", type, errno);
        return 4;
    }
    cs::ChildSpec spec;
    spec.path = path;
    spec.argv = argv;
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    if (!child) {
        if (error == EAGAIN || error == ENOMEM) {
            MONPLOG(1, "fork() failed. (type=%s errno=%d)", type, error);
        } else {
            MONPLOG(1, "execv() failed. (type=%s path=%s errno=%d)", type, path.c_str(), error);
        }
        return 4;
    }
    run.pid = child->pid();

    bool sent = false;
    bool kill_due = false;
    int waited_ticks = 0;
    std::optional<cs::ChildResult> result;
    while (true) {
        // The launcher's release belongs to the keeping thread, not a collection's.
        if (owner == nullptr) relay_readiness();
        if (stop_signal != 0 && gbmonpinited != 0) monp_md_create();
        if (gbmonpend != 0 && stop_signal != 0 && (!sent || kill_due) && !run.killed) {
            int sig = kill_due ? SIGKILL : stop_signal;
            child->kill(sig);
            MONPLOG(4, "throw exit signal. (type=%s pid=%d sig=%d)", type, run.pid, sig);
            sent = true;
            if (sig == SIGKILL) run.killed = true;
        }
        result = child->poll(true);
        if (result) break;
        if (run.killed) break;
        if (owner != nullptr && owner->stop_requested()) {
            child->detach();
            return 4;
        }
        if (sent && wait > 0 && !kill_due && ++waited_ticks >= wait * ticks_per_second) {
            kill_due = true;
        }
        // A stop request or a readiness ends the pause at once.
        monp_pause(std::chrono::milliseconds(1000 / ticks_per_second));
    }
    if (owner == nullptr) relay_readiness();
    if (stop_signal != 0) monp_md_create();

    if (run.killed) {
        // Not reaped here: the owner reaps it when it goes out of scope.
        int action = g_monp.param.action;
        run.status = (action == MONP_ACT_HALT || action == MONP_ACT_REBOOT) ? -1 : 0;
    } else {
        switch (result->end) {
            case cs::ChildEnd::exited:
                run.status = result->value;
                MONPLOG(4, "process exited. (type=%s pid=%d stat=%d)", type, run.pid, run.status);
                break;
            case cs::ChildEnd::signalled:
                if (result->core_dumped) {
                    run.status = 102;
                    MONPLOG(2, "process exited for core was outed. (type=%s pid=%d stat=%d sig=%d)",
                            type, run.pid, result->value | WCOREFLAG, result->value);
                } else if (result->value == SIGUSR1) {
                    run.status = -1;
                    run.stop_signal = stop_signal == SIGUSR1;
                } else {
                    run.status = 101;
                    MONPLOG(2, "process exited for term signal. (type=%s pid=%d stat=%d sig=%d)",
                            type, run.pid, result->value, result->value);
                }
                break;
            case cs::ChildEnd::stopped:
                // A stopped daemon serves nobody: the run counts as ended, and the owner
                // kills the stopped process on leaving so that a restart is not blocked by it.
                run.status = 103;
                MONPLOG(2, "process exited for stop signal. (type=%s pid=%d stat=%d sig=%d)", type,
                        run.pid, (result->value << 8) | 0x7f, result->value);
                break;
            default:
                MONPLOG(2, "waitpid() failed. (type=%s errno=%d)", type, result->value);
                return 4;
        }
    }
    MONPLOG(8, "end - (type=%s ret=%d pid=%d stat=%d)", type, 0, run.pid, run.status);
    return 0;
}
