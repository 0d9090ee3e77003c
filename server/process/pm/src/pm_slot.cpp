// Daemon slots: the main thread starts them in slot order and waits for each daemon's
// readiness signal (SIGUSR1) before the next; one starter thread per slot runs its daemon,
// waits for its end and decides whether the end belongs to a cluster action or is a
// failure, in which case it applies the slot's recovery. At the end of a run the main
// thread joins the starters, the resource monitor's first and the control daemon's next.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "actctrl.h"
#include "cs_child.h"
#include "cs_run.h"
#include "cs_signals.h"
#include "cs_text.h"
#include "moxipc.h"
#include "pm.h"

namespace {

// Each used slot goes through a loop of start, wait and judgement of the daemon's end, which
// closes with nothing, a restart or an action posted for the manager. The main and starter threads
// meet in two shared values: bstart, which says only that the wait is over, and the slot's binit,
// which says how it ended. Both sides move binit on from BINIT_WAITING by compare-and-exchange, so
// readiness, timeout and early death cannot overwrite one another. An initialization error ends
// the start loop, and join_slots then copes with slots that never got a thread.
struct Recovery {
    int code;
    int action;
    int event;
    const char* trace;
    const char* monitor_trace;
};

// Recovery codes other than "none" and "restart".
constexpr Recovery recoveries[] = {
    {1, PM_ACT_STOP, moxlog::id_of<pm_ev::cluster_stop>, "recover:stop", "recover:stop"},
    {2, PM_ACT_HALT, moxlog::id_of<pm_ev::server_shutdown>, "recover:halt", "recover:halt"},
    {3, PM_ACT_REBOOT, moxlog::id_of<pm_ev::server_reboot>, "recover:reboot", "recover:reboot"},
    {5, 0x200000b, moxlog::id_of<pm_ev::sysrq_recovery>, "recover:sysrq", "recover:sysrq"},
    {6, 0x200000c, moxlog::id_of<pm_ev::kareset_recovery>, "recover:kareset", "recover:kareset"},
    {7, 0x200000d, moxlog::id_of<pm_ev::kapanic_recovery>, "recover:kapanic", "recover:kapanic"},
    {8, 0x200000e, moxlog::id_of<pm_ev::bmc_reset_recovery>, "recover:bmc reset",
     "recover:bmcreset"},
    {9, 0x200000f, moxlog::id_of<pm_ev::bmc_off_recovery>, "recover:bmc off", "recover:bmcoff"},
    {10, 0x2000010, moxlog::id_of<pm_ev::bmc_cycle_recovery>, "recover:bmc cycle",
     "recover:bmccycle"},
    {11, 0x2000011, moxlog::id_of<pm_ev::bmc_nmi_recovery>, "recover:bmc nmi", "recover:bmcnmi"},
    {12, PM_ACT_IOFENCING, moxlog::id_of<pm_ev::iofencing_recovery>, "recover:iofencing",
     "recover:iofencing"},
};

// The start of the slot under way is over (readiness, or the daemon's early end): set by
// the signal thread or a starter, waited for by the main thread.
std::mutex start_mutex;
std::condition_variable start_over;

void set_bstart() {
    {
        // The flag changes under the mutex so that it cannot flip between the waiter's test and
        // its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(start_mutex);
        bstart = 1;
    }
    start_over.notify_all();
}

// The signal does not say which daemon sent it; it counts for the slot being started, which works
// because slots start one at a time. Taking a mutex here relies on the call coming from an
// ordinary thread, not from an interrupted one.
void on_usr1(int) {
    set_bstart();
}

// Up to `seconds` for the start to be over; a wait of 0 or less counts as timed out.
bool wait_bstart(int seconds) {
    // A slot with wait 0 therefore does not hold up the start: start_slots marks it BINIT_TIMEOUT
    // and goes on.
    if (seconds <= 0) return false;
    std::unique_lock<std::mutex> lock(start_mutex);
    // The predicate is tested before sleeping, so a signal that came before this call ends the
    // wait at once.
    return start_over.wait_for(lock, std::chrono::seconds(seconds), [] { return bstart != 0; });
}

bool process_exists(pid_t pid) {
    // Signal 0 delivers nothing and only checks the pid; EPERM means that the process exists but
    // may not be signalled by us.
    return kill(pid, 0) == 0 || errno == EPERM;
}

int read_action() {
    int code = 0;
    char type[32] = {};
    // A failed read gives 0, so callers cannot tell it from a stored code of 0.
    if (shmcm_getaction(&code, type, nullptr) != 0) return 0;
    return code;
}

// Notices a restarted daemon needs to find the state it would have seen at its first start.
void notices_for_restart(const pm_typelist& slot, int action) {
    if (std::strcmp(slot.type, "rm") == 0) {
        PMLOG(4, "set nmdecision and rcaction for rm");
        sem_set_nmdecision();
        sem_set_rcaction();
    } else if (std::strcmp(slot.type, "rc") == 0) {
        PMLOG(4, "set nmchange for rc");
        sem_set_nmchange();
    } else if (std::strcmp(slot.type, "nm") == 0) {
        PMLOG(4, "clear sem(downnotify) for nm");
        // Takes every pending unit, so that the new daemon does not act on a down notice meant for
        // the one that ended.
        while (sem_wait_downnotify(0) == 0) {
        }
    }
    // Reached with a stop code only after an error exit, since execproc returns on other ends
    // during a stop. The ended daemon may have used up its notice, so it is raised again for the
    // successor.
    if (pm_stop_code(action)) {
        if (std::strcmp(slot.type, "rc") == 0) sem_set_rcnotice();
        if (std::strcmp(slot.type, "rm") == 0) sem_set_rmnotice();
        if (std::strcmp(slot.type, "nm") == 0) sem_set_nmnotice();
    }
}

// Starts the slot's daemon; the exec failure of the child counts as its exit status 4.
std::optional<cs::Child> start_daemon(pm_typelist& slot, bool* exec_failed) {
    cs::ChildSpec spec;
    spec.path = slot.path;
    spec.argv = {std::string(cs::program_name(slot.path))};
    int error = 0;
    auto child = cs::Child::start(spec, &error);
    *exec_failed = false;
    if (!child) {
        // These two errors mean that no process could be made: exec_failed stays false and
        // execproc gives up the slot without recovery. Any other error is treated as a daemon that
        // ended at once.
        if (error == EAGAIN || error == ENOMEM) {
            PMLOG(1, "fork(%s) failed(errno:%d)", slot.type, error);
        } else {
            PMLOG(1, "execlp(%s) failed(errno:%d)", slot.path, error);
            *exec_failed = true;
        }
    }
    return child;
}

// Each pass of the loop is one life of the daemon. Its end is judged in a fixed order: first
// whether readiness was still awaited, then whether an action explains it, and last which recovery
// applies. The first test must come first because it releases the main thread, which would
// otherwise sit out the slot's wait.
void execproc(pm_typelist& slot) {
    for (int i = 0;; ++i) {
        if (i >= slot.retry + 1) break;
        PMLOG(4, "exec %s(recover:%d,count:%d,max:%d)", slot.type, slot.recover.load(), i,
              slot.retry.load());

        cs::ChildResult result;
        // Only the first pass can find a pid here, because it is cleared after each end; a restart
        // therefore makes a child of our own.
        if (slot.pid != 0) {
            // A daemon of a previous manager: not our child, so only its presence is seen.
            pid_t pid = slot.pid;
            PMLOG(4, "check proc(type:%s,pid:%d)", slot.type, pid);
            slot.wpidend = 0;
            while (process_exists(pid)) sleep(1);
            // The real status of a process that is not our child cannot be collected, so its end
            // counts as a normal exit.
            result = {cs::ChildEnd::exited, 0};
        } else {
            bool exec_failed = false;
            auto child = start_daemon(slot, &exec_failed);
            if (!child && !exec_failed) return;
            slot.wpidend = 0;
            if (child) {
                int ret =
                    shmcm_setpinfo(slot.type, child->pid(), slot.path, slot.recover, slot.retry);
                if (ret != 0) PMLOG(2, "shmcm_setpinfo(%s) failed(ret:%d)", slot.type, ret);
                slot.pid = child->pid();
                PMLOG(4, "waitpid(type:%s,pid:%d)", slot.type, child->pid());
                result = child->wait();
            } else {
                result = {cs::ChildEnd::exited, cs::child_exec_failed_status};
            }
        }

        switch (result.end) {
            case cs::ChildEnd::signalled: {
                // Rebuilds the raw wait status from its parts: signal 11 with a core dump gives
                // 0x0b | 0x80 = 0x8b on Linux.
                int status = result.value | (result.core_dumped ? WCOREFLAG : 0);
                PMLOG(1, "%s process abnormal exit(stat:0x%08x,errno:%d)", slot.type, status,
                      errno);
                PMLOG(1, "SIGNAL: %s process(sig=%d)", slot.type, result.value);
                if (result.core_dumped) PMLOG(1, "CORE DUMP: %s process", slot.type);
                slot.retcode = status;
                cmdelog();
                break;
            }
            case cs::ChildEnd::exited:
                if (result.value != 0) {
                    PMLOG(1, "%s process error exit(ret:%d,stat:0x%08x)", slot.type, result.value,
                          result.value << 8);
                    cmdelog();
                } else {
                    PMLOG(8, "%s process normal exit", slot.type);
                }
                slot.retcode = result.value;
                break;
            default:
                PMLOG(1, "waitpid(%s) failed(errno:%d)", slot.type, result.value);
                return;
        }
        slot.wpidend = 1;
        slot.pid = 0;
        // Read after the end, so that the daemon is judged by the action in force now and not by
        // the one at its start.
        int action = read_action();

        int waiting = BINIT_WAITING;
        // Succeeds only while the main thread still waits for this slot. Once binit is BINIT_READY
        // or BINIT_TIMEOUT, the end is handled as an ordinary one.
        if (slot.binit.compare_exchange_strong(waiting, BINIT_INITERR)) {
            PMLOG(1, "%s initialize error(ret:%d)", slot.type, slot.retcode.load());
            pm_event_str_int(pm_ev::ended_before_ready, slot.type, slot.retcode);
            int code = PM_ACT_STOP;
            if (pm_resume_code(action)) {
                PMLOG(1, "shutdown(resume start recovery)");
                pm_event(pm_ev::server_shutdown);
                code = PM_ACT_HALT;
            } else {
                PMLOG(1, "stop(normal start recovery)");
                pm_event(pm_ev::cluster_stop);
            }
            int ret = shmcm_setaction(code, "all", "pm");
            if (ret != 0) PMLOG(1, "shmcm_setaction(0x%08x) failed(ret:%d)", code, ret);
            shmcm_setactstat(3);
            if (sem_set_pmnotice() != 0) PMLOG(1, "sem_set_pmnotice() failed");
            // Comes after binit has become BINIT_INITERR, because the woken main thread tells
            // failure from readiness by that value alone.
            set_bstart();
            return;
        }

        // A death by signal is not an error exit here: during a stop it ends the slot without
        // recovery, while an exit with status 1 goes on to it.
        bool error_exit = result.end == cs::ChildEnd::exited && slot.retcode != 0;
        if (pm_stop_code(action) && error_exit) {
            // A daemon that fails while the cluster stops gets its recovery at once.
        } else if (pm_stop_code(action) || pm_ends_daemons_code(action)) {
            PMLOG(4, "action:0x%08x(%s end)", action, slot.type);
            return;
        } else {
            int ret = loadrecover(slot);
            if (ret != 0) PMLOG(1, "loadrecover() failed(%d)", ret);
            PMLOG(4, "try recover %s process(action:0x%08x,recover:%d)", slot.type, action,
                  slot.recover.load());
        }

        pm_event_str(pm_ev::process_ended, slot.type);
        int recover = slot.recover;
        // Code 4 means restart, and values outside the range, such as -1 or 13, are treated the
        // same way; 0 to 3 and 5 to 12 go to apply_recovery.
        bool restart = recover == 4 || recover < 0 || recover > 12;
        if (!restart) {
            apply_recovery(slot.type, recover, false, true);
            return;
        }
        PMLOG(4, "recover:restart");
        // With a retry of 3, the ends at i = 0, 1 and 2 lead to a restart, and the end at i = 3,
        // the fourth run, posts the halt.
        if (i < slot.retry) {
            pm_event(pm_ev::process_restarted);
            PMLOG(4, "%s process will be restarted", slot.type);
            notices_for_restart(slot, action);
        } else {
            PMLOG(1, "retry count is over(%d). not restart(%s)", slot.retry + 1, slot.type);
            pm_event(pm_ev::server_shutdown);
            post_action(PM_ACT_HALT, "HALT");
            return;
        }
    }
}

// Blocks until the starter has returned. joinend is set even without a thread, so that later
// passes of join_slots skip the slot.
void join_one(pm_typelist& slot) {
    if (slot.starter.joinable()) {
        slot.starter.join();
        PMLOG(8, "pthread_join(%s) success(ret:%d,thret:%s)", slot.type, 0, "NULL");
    }
    slot.joinend = 1;
}

}  // namespace

// The code is stored before the notice is raised, so that whoever wakes on the notice finds it. A
// failed store is logged and the notice still goes out.
void post_action(int code, const char* what) {
    int ret = shmcm_setaction(code, "all", "pm");
    if (ret != 0) PMLOG(1, "shmcm_setaction(%s) failed(ret:%d)", what, ret);
    ret = sem_set_pmnotice();
    if (ret != 0) PMLOG(1, "sem_set_pmnotice() failed(ret:%d)", ret);
}

// A code without a table row, such as 4, falls through with no log line and no action, so callers
// must handle a restart themselves.
void apply_recovery(const char* type, int recover, bool monitor, bool direct_fencing) {
    if (recover == 0) {
        PMLOG(4, "recover:none");
        return;
    }
    for (const Recovery& r : recoveries) {
        if (r.code != recover) continue;
        PMLOG(4, "%s", monitor ? r.monitor_trace : r.trace);
        pm_event(r.event);
        // The action is posted below whether or not this direct attempt succeeds.
        if (r.code == 12 && direct_fencing) {
            int ret = actctrl_main(g_pm.phpmlog, "pm", PM_ACT_IOFENCING);
            if (ret != 0) {
                PMLOG(1, "actctrl_main(act:0x%08x) failed(ret:%d)", PM_ACT_IOFENCING, ret);
            }
        }
        // Skips the eight characters of "recover:", leaving "halt" for the log; each trace in the
        // table must keep that prefix.
        post_action(r.action, r.trace + 8);
        return;
    }
    (void)type;
}

void start_slots() {
    for (pm_typelist& slot : g_pm.slots) {
        if (!slot.used()) continue;
        bool handshake = true;
        if (g_pm.brestart != 0 && slot.pid != 0) {
            handshake = false;
            if (checkpid(slot.pid, slot.path)) {
                PMLOG(4, "type(%s) : already start", slot.type);
                // No readiness signal is awaited from a daemon that already runs, so the slot is
                // marked ready and the coming wait is released in advance.
                slot.binit = BINIT_READY;
                set_bstart();
            } else {
                PMLOG(4, "type(%s) : not start", slot.type);
                slot.pid = 0;
            }
        }
        if (handshake) {
            // State and handler must be in place before the starter runs, since a quick daemon can
            // signal or die before the main thread begins to wait.
            slot.binit = BINIT_WAITING;
            cs::on_signal(SIGUSR1, on_usr1);
        }

        int ret = slot.starter.start([&slot](cs::Worker&) { execproc(slot); }, pm_worker_options());
        if (ret != 0) PMLOG(1, "pthread_create(%s) failed(ret:%d,errno:%d)", slot.type, ret, errno);

        if (wait_bstart(slot.wait)) {
            int waiting = BINIT_WAITING;
            if (slot.binit == BINIT_INITERR) {
                PMLOG(1, "%s initialize error", slot.type);
            } else if (slot.binit.compare_exchange_strong(waiting, BINIT_READY)) {
                PMLOG(4, "recv signal(USR1):initialized");
                PMLOG(4, "bstart is TRUE:initialized(%s)", slot.type);
            }
        } else {
            PMLOG(2, "initialize(%s) timeout", slot.type);
            // A failed exchange reloads state, so each round tests the current value and an error
            // set meanwhile by the starter is kept.
            int state = slot.binit;
            // A daemon that dies now is no longer an initialization error.
            while (state != BINIT_INITERR &&
                   !slot.binit.compare_exchange_weak(state, BINIT_TIMEOUT)) {
            }
        }
        // The handler goes first; otherwise a late signal could set bstart again just after it is
        // cleared and end the next slot's wait early.
        cs::on_signal(SIGUSR1, nullptr);
        bstart = 0;
        if (slot.binit == BINIT_INITERR) break;
    }
}

void join_slots() {
    auto& slots = g_pm.slots;
    for (int i = PM_SLOTS - 1; i >= 0; --i) {
        pm_typelist& slot = slots[i];
        // Covers unused slots and those the start never reached; having no thread, they count as
        // joined.
        if (!slot.used() || slot.binit == BINIT_NONE) {
            if (!slot.starter.joinable()) slot.joinend = 1;
        }
        if (slot.used() && std::strcmp(slot.type, "rm") == 0) join_one(slot);
    }
    for (int i = PM_SLOTS - 1; i >= 0; --i) {
        pm_typelist& slot = slots[i];
        if (slot.used() && std::strcmp(slot.type, "rc") == 0 && slot.joinend == 0) join_one(slot);
    }
    for (int i = PM_SLOTS - 1; i >= 0; --i) {
        pm_typelist& slot = slots[i];
        if (slot.used() && slot.joinend == 0) join_one(slot);
    }
    g_pm.action.join();
    if (g_pm.mon.type[0] != '\0' && g_pm.mon.use != 0 && g_pm.monitor.joinable()) {
        // Set before the signal, so that the flag is already up when the monitor's process reacts.
        bmonend = 1;
        pid_t pid = g_pm.mon.pid;
        // The guard matters because kill with pid 0 or -1 addresses a whole process group or every
        // process we may signal.
        if (pid > 0) kill(pid, SIGUSR1);
        g_pm.monitor.join();
    }
}
