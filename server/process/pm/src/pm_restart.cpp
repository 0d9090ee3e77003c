// A manager that finds the state a dead instance left behind: `actstat` 3 means that
// instance died carrying out an action, which this one completes (notifying the daemons
// still running and waiting for them by process id) before it ends.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cs_text.h"
#include "moxipc.h"
#include "moxxml.h"
#include "pm.h"

namespace {

// Carries the action out; false when there was no valid request of type "all".
bool carry_out_action() {
    shmcm_setactstat(3);
    pm_request request;
    if (!read_request(request)) return false;
    int twait = prepare_request(request);
    if (std::strcmp(request.type, "all") != 0) {
        if (std::strcmp(request.type, "rm") == 0) {
            sem_set_rmnotice();
        } else {
            PMLOG(1, "invalid action type(%s)", request.type);
        }
        return false;
    }
    run_stop_sequence(request, twait, pm_waitmode::adopted);
    return true;
}

// Takes the process record a previous instance left for slot's type into the slot; a failure to
// read it is logged for caller. With keep_path an empty recorded path leaves slot's own.
void read_pinfo(pm_typelist& slot, bool keep_path, const char* caller) {
    pid_t pid = 0;
    char path[1024] = {};
    int recover = 0;
    int retry = 0;
    int ret = shmcm_getpinfo(slot.type, &pid, path, &recover, &retry);
    if (ret != 0) {
        pmlog(1, __FILE__, __LINE__, caller, "shmcm_getpinfo() failed(ret:%d)", ret);
        return;
    }
    slot.pid = pid;
    if (!keep_path || path[0] != '\0') cs::copy_field(slot.path, path);
    slot.recover = recover;
    slot.retry = retry;
}

}  // namespace

int actrestart(bool* carried_out) {
    const bool done = carry_out_action();
    if (carried_out != nullptr) *carried_out = done;
    return 0;
}

void read_back_pinfo() {
    for (pm_typelist& slot : g_pm.slots)
        if (slot.used()) read_pinfo(slot, true, __func__);
}

void repost_pending_action() {
    int code = 0;
    char type[32] = {};
    char name[32] = {};
    if (shmcm_getaction(&code, type, name) != 0) return;
    type[sizeof type - 1] = '\0';
    name[sizeof name - 1] = '\0';
    if (!pm_left_pending(code, type)) return;
    // A halt that a network-partition resolution or a heartbeat's end asked for while the
    // manager was dead must not be dropped: the server would go on running its groups
    // unseen by its peers, which take them over.
    PMLOG(1, "action(0x%08x)[%s <- %s] posted while no pm ran: set pmnotice", code, type, name);
    if (int ret = sem_set_pmnotice(); ret != 0) PMLOG(1, "sem_set_pmnotice() failed(ret:%d)", ret);
}

// Returns only when there was nothing to complete while daemons still run: the caller then
// continues as a re-adoption.
void complete_interrupted_action() {
    PMLOG(4, "pm recovery(STOP_START)");
    bool any_alive = false;
    for (pm_typelist& slot : g_pm.slots) {
        if (!slot.used()) continue;
        read_pinfo(slot, false, __func__);
        if (slot.pid != 0 && checkpid(slot.pid, slot.path)) {
            PMLOG(4, "type(%s) : already start", slot.type);
            any_alive = true;
        } else {
            PMLOG(4, "type(%s) : not start", slot.type);
            slot.pid = 0;
            slot.joinend = 1;
            slot.wpidend = 1;
        }
    }

    bool carried_out = false;
    if (int ret = actrestart(&carried_out); ret != 0) PMLOG(1, "actrestart() failed(ret:%d)", ret);
    if (!carried_out && any_alive) {
        PMLOG(4, "no action to complete: take the running daemons over");
        shmcm_setactstat(2);
        g_pm.brestart = 1;
        for (pm_typelist& slot : g_pm.slots) {
            slot.joinend = 0;
            slot.wpidend = 0;
        }
        return;
    }

    if (g_pm.mon.type[0] != '\0' && g_pm.mon.use != 0) {
        int result = 0;
        pid_t monpid = getmonpm(g_pm.mon.path, &result);
        if (monpid > 0) {
            PMLOG(4, "kill(SIGUSR1) monpm(pid:%d)", monpid);
            kill(monpid, SIGUSR1);
        }
    }
    int code = 0;
    char type[32] = {};
    shmcm_getaction(&code, type, nullptr);
    pm_shutdown(code);
}
