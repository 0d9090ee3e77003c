// Monitor thread: keeps the manager's own monitor program running, adopting one that is
// already running (after a restart of the manager), with the recovery of its settings.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cs_child.h"
#include "cs_daemon.h"
#include "pm.h"

// Each pass of the loop finds or starts one run of the program, waits for it to end, notes its
// result in mon.retcode, and then restarts it or hands over to a recovery. bmonend is the request
// to end: it is polled every second for an adopted process, but for a child it is looked at only
// after the wait returns. mon.pid names the process only while it is being watched.
void monproc() {
    pm_moninfo& mon = g_pm.mon;
    // A retry of 0 means no limit. Otherwise i runs from 0 to retry, so a retry of 3 allows four
    // runs: the first and three restarts.
    for (int i = 0; mon.retry == 0 || i <= mon.retry; ++i) {
        PMLOG(4, "exec %s(recover:%d,count:%d,max:%d)", mon.type, mon.recover, i, mon.retry);
        int result = 0;
        pid_t found = getmonpm(mon.path, &result);
        if (result != 0) {
            PMLOG(2, "getmonpm(%s) failed(ret:%d)", mon.type, result);
            found = 0;
        }
        std::optional<cs::Child> child;
        if (found == 0) {
            cs::ChildSpec spec;
            spec.path = mon.path;
            spec.argv = {cs::program_name(mon.path)};
            int error = 0;
            child = cs::Child::start(spec, &error);
            if (!child) {
                // Only a shortage of processes or memory ends the thread here. After another error
                // the pass goes on with no child and found at 0, which leads to the last branch
                // and counts as a run.
                if (error == EAGAIN || error == ENOMEM) {
                    PMLOG(1, "fork(%s) failed(errno:%d)", mon.type, error);
                    return;
                }
                PMLOG(1, "execlp(%s) failed(errno:%d)", mon.path, error);
            }
        }
        mon.pid = child ? child->pid() : found;

        if (child) {
            PMLOG(4, "waitpid(type:%s,pid:%d)", mon.type, child->pid());
            cs::ChildResult end = child->wait();
            if (end.end == cs::ChildEnd::signalled) {
                // Rebuilds the raw wait status, so signal 11 with a core gives 11 | 0x80 = 0x8b on
                // Linux. An ordinary exit stores the plain exit value in retcode instead.
                int status = end.value | (end.core_dumped ? WCOREFLAG : 0);
                PMLOG(1, "%s process abnormal exit(stat:0x%08x,errno:%d)", mon.type, status, 0);
                PMLOG(1, "SIGNAL: %s process(sig=%d)", mon.type, end.value);
                if (end.core_dumped) PMLOG(1, "CORE DUMP: %s process", mon.type);
                mon.retcode = status;
                cmdelog();
            } else if (end.end == cs::ChildEnd::exited && end.value != 0) {
                PMLOG(1, "%s process error exit(ret:%d,stat:0x%08x)", mon.type, end.value,
                      end.value << 8);
                mon.retcode = end.value;
                cmdelog();
            } else {
                PMLOG(8, "%s process normal exit", mon.type);
                mon.retcode = 0;
            }
        } else if (found != 0) {
            PMLOG(4, "check proc(type:%s,pid:%d)", mon.type, found);
            // An adopted process is not a child, so its end can only be probed and its exit status
            // stays unknown. EPERM still means that it exists.
            while (kill(found, 0) == 0 || errno == EPERM) {
                if (bmonend != 0) {
                    PMLOG(4, "recv end req: kill(type:%s,pid:%d)", mon.type, found);
                    kill(found, SIGUSR1);
                    break;
                }
                sleep(1);
            }
            mon.retcode = 0;
        } else {
            // The program could not be executed: it ended as a child whose exec failed. A
            // pause keeps unlimited restarts of a missing program from spinning.
            mon.retcode = cs::child_exec_failed_status;
            cmdelog();
            sleep(1);
        }

        if (bmonend != 0) {
            PMLOG(4, "normal end(type:%s,pid:%d)", mon.type, mon.pid.load());
            mon.pid = 0;
            return;
        }
        mon.pid = 0;
        PMLOG(4, "try recover %s process(recover:%d)", mon.type, mon.recover);
        pm_event_str(pm_ev::process_ended, mon.type);
        int recover = mon.recover;
        // Reached after a normal exit too. Value 4 and values outside 0 to 12 go on to the
        // restart; the others end this thread after the recovery.
        if (recover >= 0 && recover <= 12 && recover != 4) {
            apply_recovery(mon.type, recover, true, false);
            return;
        }
        PMLOG(4, "recover:restart");
        // With retry 3, passes 0 to 2 lead to a restart and pass 3 posts the halt.
        if (mon.retry == 0 || i < mon.retry) {
            pm_event(pm_ev::process_restarted);
            PMLOG(4, "%s process will be restarted", mon.type);
        } else {
            PMLOG(1, "retry count is over(%d). not restart(%s)", mon.retry + 1, mon.type);
            pm_event(pm_ev::server_shutdown);
            post_action(PM_ACT_HALT, "HALT");
            return;
        }
    }
}
