// The stop sequence of a cluster action: resource monitor, control daemon, heartbeat down
// notice, node manager, then the final step (exit commands and the halt or reboot
// command, or the final-action control). A control daemon that fails during a stop or
// suspend changes the action to its recovery. The same sequence serves the action thread
// (daemons are its children) and the completion of an action a dead manager left behind
// (daemons are only known by their process ids).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "actctrl.h"
#include "cs_child.h"
#include "moxipc.h"
#include "pm.h"

namespace {

// Carries one request through in order: read_request fetches and checks it, prepare_request
// reloads the exit settings and works out how long the control daemon may take, and
// run_stop_sequence notifies and waits for the daemons before the final step. Both the waits and
// the aborts judge a daemon's end through slot_ended, which hides whether it is a child or an
// adopted process. The slots in g_pm are the shared state: whoever waits for a child sets joinend,
// wpidend and retcode there, while for an adopted daemon only pid counts.
pm_typelist* find_slot(const char* type) {
    for (pm_typelist& slot : g_pm.slots) {
        if (slot.used() && std::strcmp(slot.type, type) == 0) return &slot;
    }
    return nullptr;
}

// The pid must be above 0, since kill with 0 probes the caller's own process group and would
// succeed. EPERM means that the process exists but may not be signalled.
bool process_exists(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Whether the slot's daemon has ended; `watch_wpidend` also accepts the end of the wait
// for the process before its starter was joined.
bool slot_ended(pm_typelist& slot, pm_waitmode mode, bool watch_wpidend) {
    if (mode == pm_waitmode::adopted) {
        pid_t pid = slot.pid;
        if (pid == 0) return true;
        if (process_exists(pid)) return false;
        PMLOG(4, "kill: wait %s end", slot.type);
        // Clearing the pid makes later calls answer at once, without probing a number the system
        // may have given to another process.
        slot.pid = 0;
        return true;
    }
    if (slot.joinend != 0) return true;
    if (watch_wpidend && slot.wpidend != 0) {
        PMLOG(4, "%s:joinend,wpidend:(FALSE,TRUE)", slot.type);
        return true;
    }
    return false;
}

// Polled ten times a second: the bound stays whole seconds, the end is seen promptly.
constexpr int polls_per_second = 10;

// A limit of 20 seconds gives 200 polls, 100 ms apart. A limit of 0 skips the loop and makes a
// single check; the check after the loop also catches an end during the last sleep.
bool wait_slot(pm_typelist& slot, int seconds, pm_waitmode mode, bool watch_wpidend) {
    long polls = static_cast<long>(seconds) * polls_per_second;
    for (long poll = 0; poll < polls; ++poll) {
        if (slot_ended(slot, mode, watch_wpidend)) return true;
        usleep(1000000 / polls_per_second);
    }
    return slot_ended(slot, mode, watch_wpidend);
}

void abort_slot(pm_typelist& slot, pm_waitmode mode) {
    pid_t pid = slot.pid;
    // A pid of 0 would signal the manager's own process group.
    if (pid <= 0) return;
    cs::PidStop stop;
    stop.pid = pid;
    stop.look_before_steps = false;
    // The end of the process alone is not enough here: in children mode the starter must have been
    // joined as well.
    stop.ended = [&slot, mode] { return slot_ended(slot, mode, false); };
    stop.steps = {
        {SIGABRT, 30 * polls_per_second, std::chrono::milliseconds(1000 / polls_per_second)},
        {SIGKILL, 0, std::chrono::milliseconds(0)}};
    // The function name is captured because __func__ inside the lambda would name the lambda's own
    // call operator in the log.
    cs::stop_pid(stop, [fn = __func__, &slot, pid](const cs::StopReport& r) {
        if (r.event != cs::StopEvent::before_step) return true;
        // A slot that no longer names this pid holds no daemon this abort is for.
        if (slot.pid != pid) return false;
        PMLOG_AS(fn, 1, "%s:pid=%d", r.signal == SIGABRT ? "SIGABRT" : "SIGKILL", pid);
        return true;
    });
}

void start_exit_commands(bool rc_failed, bool haltp_always) {
    // Holding the shared pointer keeps this copy of the settings alive for the whole loop, even if
    // another replaces it meanwhile.
    const std::shared_ptr<const pm_conf> conf = pm_settings();
    for (const pm_atexit& ex : conf->exits) {
        if (ex.type[0] == '\0' || ex.act == 0) continue;
        if (std::strcmp(ex.type, "haltp") == 0) {
            // With act 2 the stall monitor is started only after a failure of the control daemon,
            // unless haltp_always overrides that. Other non-zero act values start it in either
            // case.
            if (!haltp_always && ex.act == 2 && !rc_failed) {
                PMLOG(4, "HALTP:not start(rc normal end)");
                continue;
            }
            pm_event(pm_ev::stall_monitor_started);
            PMLOG(4, "HALTP:start shutdown stall monitor");
        }
        int ret = cmdfork(ex.path);
        if (ret != 0) PMLOG(1, "cmdfork(%s) failed(ret:%d)", ex.type, ret);
    }
}

// "command" for the command family, else "internal(<requester>)" or "internal".
std::string origin_text(const pm_request& request) {
    if (request.command) return "command";
    if (request.name[0] != '\0') return std::string("internal(") + request.name + ")";
    return "internal";
}

void final_action(int code, pm_waitmode mode, const std::string& origin) {
    int ret = actctrl_main(g_pm.phpmlog, "pm", code);
    // Only a failure is logged and raised as an event; no other way of ending the server is tried
    // here.
    if (ret == 0) return;
    if (mode == pm_waitmode::children) {
        PMLOG(1, "actctrl_main(act:0x%08x) failed(ret:%d)", code, ret);
    } else {
        PMLOG(1, "actctrl_main(%d) failed(ret:%d)", code, ret);
    }
    pm_event_str(pm_failure_event(code), origin.c_str());
}

// One row ties a recover value to its trace line, the name used in the log and the event to raise.
struct ChangedAction {
    int recover;
    const char* trace;
    const char* name;
    int event;
};

// The action code is not in the table but computed from recover in change_action, so a new row
// must also fit that formula.
constexpr ChangedAction final_changes[] = {
    {5, "recover:sysrq", "sysrq", moxlog::id_of<pm_ev::sysrq_recovery>},
    {6, "recover:kareset", "kareset", moxlog::id_of<pm_ev::kareset_recovery>},
    {7, "recover:kapanic", "kapanic", moxlog::id_of<pm_ev::kapanic_recovery>},
    {8, "recover:bmc reset", "bmc reset", moxlog::id_of<pm_ev::bmc_reset_recovery>},
    {9, "recover:bmc off", "bmc off", moxlog::id_of<pm_ev::bmc_off_recovery>},
    {10, "recover:bmc cycle", "bmc cycle", moxlog::id_of<pm_ev::bmc_cycle_recovery>},
    {11, "recover:bmc nmi", "bmc nmi", moxlog::id_of<pm_ev::bmc_nmi_recovery>},
    {12, "recover:iofencing", "iofencing", moxlog::id_of<pm_ev::iofencing_recovery>},
};

// The control daemon failed during a stop or suspend: carry out its recovery instead.
bool change_action(int old_code, pm_waitmode mode, const std::string& origin) {
    pm_typelist* rc = find_slot("rc");
    if (rc == nullptr) {
        PMLOG(1, "FATAL ERROR:plist is NULL");
        return false;
    }
    // Reads the recovery setting again before it is used. If that fails, the error is logged and
    // the value the slot then holds decides.
    if (rc->binit != BINIT_INITERR) {
        int ret = loadrecover(*rc);
        if (ret != 0) PMLOG(1, "loadrecover() failed(%d)", ret);
    }
    int recover = rc->recover;
    // Values 0, 1 and 4 add nothing, because run_stop_sequence has already carried out the
    // requested action's own final step before calling this.
    switch (recover) {
        case 0:
            PMLOG(4, "recover:none");
            return true;
        case 1:
            PMLOG(4, "recover:stop");
            return true;
        case 4:
            PMLOG(4, "recover:restart");
            return true;
        case 3:
            PMLOG(4, "recover:reboot");
            // Both arguments are true, so the stall monitor is started even with act 2, and before
            // the reboot command runs.
            start_exit_commands(true, true);
            pm_event(pm_ev::rc_failed_reboot);
            PMLOG(1, "rc abnormal exit(change action(0x%08x) to reboot)", old_code);
            cmdexec(pm_settings()->rebootcmd);
            return true;
        default:
            break;
    }
    for (const ChangedAction& change : final_changes) {
        if (change.recover != recover) continue;
        PMLOG(4, "%s", change.trace);
        pm_event(change.event);
        PMLOG(1, "rc abnormal exit(change action(0x%08x) to %s)", old_code, change.name);
        // Recover values 5 to 12 map to consecutive codes: 5 gives 0x200000b, 8 gives 0x200000e
        // and 12 gives 0x2000012.
        final_action(0x200000b + recover - 5, mode, origin);
        return true;
    }
    // Every value not handled above ends in a halt, such as 2, a negative one or 13. The monitor
    // thread differs: it takes out-of-range values as a restart.
    PMLOG(4, "recover:halt");
    start_exit_commands(true, true);
    pm_event(pm_ev::rc_failed_shutdown);
    PMLOG(1, "rc abnormal exit(change action(0x%08x) to halt)", old_code);
    cmdexec(pm_settings()->haltcmd);
    return true;
}

}  // namespace

bool read_request(pm_request& request) {
    int ret = shmcm_getaction(&request.code, request.type, request.name);
    if (ret != 0) {
        PMLOG(1, "shmcm_getaction() failed(ret:%d,errno:%d)", ret, errno);
        // Drops anything a failed read may have left half written; the blank request still goes
        // through the validity check below.
        request = {};
    }
    // The strings come from shared memory, so they are terminated here before they are logged or
    // compared.
    request.type[sizeof request.type - 1] = '\0';
    request.name[sizeof request.name - 1] = '\0';
    PMLOG(4, "get action(0x%08x)[%s <- %s]", request.code, request.type, request.name);
    if (!pm_valid_action(request.code)) {
        PMLOG(1, "invalid action(0x%08x)", request.code);
        return false;
    }
    request.command = pm_command_code(request.code);
    return true;
}

int prepare_request(const pm_request& request) {
    // Must come before the pm_settings calls of this action, which then see the exit settings
    // loaded for it.
    int ret = loadexit();
    if (ret != 0) PMLOG(1, "loadexit() failed(%d)", ret);
    int event = pm_start_event(request.code);
    if (event != 0) pm_event_str(event, origin_text(request).c_str());
    rmlockf();
    // Removes the mark of an earlier failed stop before this sequence can set its own.
    clear_stop_failed_mark();
    int ratio = 1;
    int period = 0;
    ret = shmcm_getratio(&ratio, &period);
    if (ret != 0) {
        PMLOG(1, "shmcm_getratio() failed(ret:%d)", ret);
        // The failed call may have changed ratio, so the neutral value is put back before the wait
        // is computed.
        ratio = 1;
    }
    const int hbto = pm_settings()->hbto;
    int twait = compute_twait(hbto, ratio);
    PMLOG(4, "HBTO(msec):%d,RATIO:%d,TWAIT(sec):%d", hbto, ratio, twait);
    return twait;
}

bool run_stop_sequence(const pm_request& request, int twait, pm_waitmode mode) {
    const int code = request.code;
    // The copy read for this request's action (loadexit).
    const std::shared_ptr<const pm_conf> conf = pm_settings();

    // Resource monitor: seen ended only once its starter was joined.
    if (pm_typelist* rm = find_slot("rm")) {
        // The notice is given even when the daemon failed to initialise; only the wait is left out
        // then.
        sem_set_rmnotice();
        if (rm->binit != BINIT_INITERR) {
            int waitexit = rm->waitexit;
            // A waitexit of 0 means one look and no abort: a daemon still running is then left
            // alone and not reported as a timeout.
            if (!wait_slot(*rm, waitexit, mode, false) && waitexit != 0) {
                PMLOG(1, "timeout(%d):wait rm end", waitexit);
                if (rm->babort != 0) abort_slot(*rm, mode);
            }
        }
    }

    // Control daemon: groups are deactivated while it stops, so it gets the long wait.
    for (pm_typelist& slot : g_pm.slots) {
        if (slot.used() && std::strcmp(slot.type, "rc") == 0) sem_set_rcnotice();
    }
    pm_typelist* rc = find_slot("rc");
    bool rc_failed = false;
    bool rc_timeout = false;
    if (rc != nullptr && rc->binit != BINIT_INITERR) {
        // The end of the process is enough here, even if its starter has not been joined yet.
        if (!wait_slot(*rc, twait, mode, true)) {
            rc_failed = true;
            rc_timeout = true;
            PMLOG(1, "timeout(%d):wait rc end", twait);
            if (rc->babort != 0) abort_slot(*rc, mode);
        } else if (mode == pm_waitmode::children && rc->retcode != 0) {
            // An exit code is known only for children. For an adopted control daemon a timeout is
            // the only failure that can be seen.
            rc_failed = true;
        }
    }
    // A failure during any other kind of action does not change it, though it still affects the
    // down notice and the exit commands.
    bool change = rc_failed && (pm_stop_code(code) || pm_suspend_code(code));

    // The down notice is sent only after the control daemon ended in time and, for a child, with
    // code 0. Otherwise it is not known that the groups were brought down properly.
    if (rc != nullptr) {
        if (pm_suspend_code(code)) {
            PMLOG(4, "not set downnotify sem(suspend)");
        } else if (!pm_resume_code(code)) {
            if (conf->dnflag == 0) {
                PMLOG(4, "not set downnotify sem(disable)");
            } else if (rc_timeout) {
                PMLOG(4, "not set downnotify sem(rc timeout)");
            } else if (mode == pm_waitmode::children && rc->retcode != 0) {
                PMLOG(4, "not set downnotify sem(rc err exit)");
            } else {
                PMLOG(4, "set downnotify sem");
                sem_set_downnotify(conf->maxhbr);
            }
        }
    }

    if (pm_typelist* nm = find_slot("nm")) {
        sem_set_nmnotice();
        if (nm->binit != BINIT_INITERR) {
            int waitexit = nm->waitexit;
            if (!wait_slot(*nm, waitexit, mode, true) && waitexit != 0) {
                PMLOG(1, "timeout(%d):wait nm end", waitexit);
                if (nm->babort != 0) abort_slot(*nm, mode);
            }
        }
    }

    // Set before the final step, since a halt or reboot may leave no time for it afterwards.
    if (change) set_stop_failed_mark(code);
    if (pm_final_code(code)) {
        final_action(code, mode, origin_text(request));
    } else if (pm_haltlike_code(code)) {
        start_exit_commands(rc_failed, false);
        // The low byte picks the command: 0x02 runs the halt command and any other value the
        // reboot command.
        cmdexec((code & 0xff) == 0x02 ? conf->haltcmd : conf->rebootcmd);
    }

    // Comes after the requested final step, so a recovery such as a reboot is carried out on top
    // of it. A false result skips the notice to the command.
    if (change && !change_action(code, mode, origin_text(request))) return false;

    if (request.command) {
        sem_set_cmdnotice();
        // Leaves a process waiting for the notice a moment to act on it before the caller goes on.
        sleep(1);
    }
    return true;
}
