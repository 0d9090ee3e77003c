// The running side of the network-partition process: resources started and stopped
// through their plug-ins, the status thread that follows what the plug-ins write into the
// segment, and the request thread that serves the node manager's requests.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "actctrl.h"
#include "cs_daemon.h"
#include "moxipc.h"
#include "moxxml.h"
#include "nm.h"
#include "nm_np.h"
#include "shmnm.h"

// Starts and stops the network-partition resources through their plug-ins and holds the bodies of
// two threads. The status thread compares the statuses in the shared segment with the ones kept in
// g_np, passes each change to the resolution and may start a resolution itself; the request thread
// reads a request from the segment, runs a resolution or a stop, and writes NP_DONE back. Both
// threads use the same resource entries, whose exist, Status and startflg fields are atomic, and
// both leave their loop once g_np.btermsig is set.
void np_thread_started(bool status_thread);

namespace {

// The one nonzero result of sem_wait_npresolve after which checknpact waits again at once; other
// nonzero results cost a one-second sleep first, so a wait that keeps failing does not spin.
constexpr int SEM_TIMEOUT = 10;
// Written to the segment for resources that are not in use; changenpstat assumes it for them
// without reading the segment.
constexpr int NP_UNUSED = 15;
// Kept in Status when a plug-in does not carry out the online request, until a status pass reads a
// different value from the segment.
constexpr int NP_CTRL_FAILED = 4;
// Tells the caller of resourcecontrol that the start was abandoned because this server or the
// cluster is to go down.
constexpr int RC_SHUTDOWN = 999;

// start_resources leaves disk types out of all its passes, while stop_resources makes no such
// distinction.
bool is_disk(const nm_nptypelist& t) {
    return std::strcmp(t.type, "disknp") == 0;
}

// Touches only this server's column in the segment, selected by gTable.priority. The local Status
// stays as it is until changenpstat sees exist at 0 and sets it.
void write_unused(const nm_nprsclist& r) {
    if (int ret = shmnm_setnprscsvstat(r.type, r.name, gTable.priority, NP_UNUSED); ret != 0)
        NMLOG(1, "shmnm_setnprscsvstat(rsc:%s,svid:%d) failed(ret:%d)", r.name, gTable.priority,
              ret);
}

// The callback only logs: it reports which step of the hand-over failed, and nothing is returned
// to the caller. The text in what appears only for NM_ACT_STOP; other codes are logged as a
// number.
void post(int code, const char* what) {
    actctrl::hand_halt_to_pm(phnmlog, "nm", code, actctrl::HaltStop::never,
                             [code, what](actctrl::HaltStep step, int ret) {
                                 if (step == actctrl::HaltStep::notice)
                                     NMLOG(1, "sem_set_pmnotice() failed.(ret:%d)", ret);
                                 else if (code == NM_ACT_STOP)
                                     NMLOG(1, "shmcm_setaction(%s) failed.(ret:%d)", what, ret);
                                 else
                                     NMLOG(1, "shmcm_setaction() failed.(recover:%d ret:%d)", code,
                                           ret);
                             });
}

// Works in separate passes over all types: sort out unusable resources, initialize the plug-ins,
// initialize the resources, bring them online. No resource goes online before the earlier passes
// are through for every type. Single failures are logged and still give 0; RC_SHUTDOWN comes back
// only for a fatal result or when no resource in use could be started.
int start_resources(int ctrlid) {
    NMLOG(4, ctrlid == NP_RC_START ? "Resource starting..." : "Resource resume starting...");
    NMLOG(4, "NP Resource Enumeration...");
    for (auto& t : g_np.nptypelist) {
        if (is_disk(t)) continue;
        for (int i = 0; i < t.nprscnum; ++i) {
            nm_nprsclist& r = t.ptr[i];
            if (!r.exist) {
                write_unused(r);
                NMLOG(4, "  UNUSED > type(%s) name(%s)", r.type, r.name);
            } else if (std::strcmp(t.type, "comnp") == 0 && r.servernum != 2) {
                // Clearing exist here makes the later passes skip the resource. A comnp entry with
                // servernum 3, for instance, is marked unused and never reaches pInit or pCtrl.
                r.exist = 0;
                write_unused(r);
                NMLOG(4, "Server num invalid. UNUSED > type(%s) name(%s)", r.type, r.name);
            } else {
                NMLOG(4, "Type(%s) Name(%s)", r.type, r.name);
            }
        }
    }
    for (auto& t : g_np.nptypelist) {
        if (is_disk(t) || !t.exist || t.func.pDllInit == nullptr) continue;
        NM_FUNC_TABLE table{};
        table.Version = 0;
        table.Size = sizeof table;
        // The plug-in receives its callbacks before the first pInit or pCtrl call made here.
        table.Func.lpNotifyStatus = NotifyStatus;
        table.Func.lpFatalServer = FatalServer;
        t.func.pDllInit(&table);
        NMLOG(8, "  Dll ini > (%s)", t.type);
    }
    // Keeps "nothing to start" apart from "everything failed": without a resource in use this
    // stays false, and the function returns 0 instead of stopping the cluster.
    bool any_in_use = false;
    for (auto& t : g_np.nptypelist) {
        if (is_disk(t) || !t.exist) continue;
        for (int i = 0; i < t.nprscnum; ++i) {
            nm_nprsclist& r = t.ptr[i];
            if (!r.exist) {
                write_unused(r);
                NMLOG(4, "  Init(not found resouce) > type(%s) name(%s)", r.type, r.name);
                continue;
            }
            any_in_use = true;
            if (t.func.pInit == nullptr) continue;
            // A failure here does not take the resource out of use; the online pass below still
            // tries it.
            if (int ret = t.func.pInit(r.name); ret == 0)
                NMLOG(4, "  Init > type(%s) name(%s)", r.type, r.name);
            else
                NMLOG(1, "  Init failed > type(%s) name(%s) ret(%d)", r.type, r.name, ret);
        }
    }
    bool started = false;
    // Indexed loops, because np_share_status identifies a resource by its type index and its
    // position within the type.
    for (size_t ti = 0; ti < g_np.nptypelist.size(); ++ti) {
        nm_nptypelist& t = g_np.nptypelist[ti];
        if (is_disk(t) || !t.exist || t.func.pCtrl == nullptr) continue;
        for (int i = 0; i < t.nprscnum; ++i) {
            nm_nprsclist& r = t.ptr[i];
            if (!r.exist) continue;
            r.startflg = 1;
            const int ret = t.func.pCtrl(r.name, NM_CTRL_ONLINE);
            if (ret == NM_NP_SUCCESS) {
                NMLOG(4, "  Ctrl start > type(%s) name(%s)", r.type, r.name);
                started = true;
            } else if (ret == NM_NP_FATAL_SERVER) {
                NMLOG(1, "  Ctrl start fatal error(shutdown start...) > type(%s) name(%s)", r.type,
                      r.name);
                // One byte longer than the size passed and zeroed, so a description that fills all
                // 64 bytes is still terminated.
                char desc[65] = {};
                int size = 64;
                if (shmnm_getnpdescript(r.type, r.name, desc, &size) != 0) desc[0] = '\0';
                nm_event(nm_ev::server_shut_down, gTable.name, desc);
                // With recover at 0 no halt is posted, but the start ends here all the same and
                // the remaining resources are not brought online.
                if (g_np.recover != 0) post(g_np.recover, "recover");
                return RC_SHUTDOWN;
            } else {
                NMLOG(1, "  Ctrl start failed >  type(%s) name(%s) ret(%d)", r.type, r.name, ret);
                r.Status = NP_CTRL_FAILED;
                np_share_status(static_cast<int>(ti), i, NP_CTRL_FAILED);
                nm_event(nm_ev::np_resource_start_failed, r.name, gTable.name);
            }
        }
    }
    // One success is enough to carry on: with two resources in use and one failure the result is
    // 0, with two failures the cluster stop is posted.
    if (any_in_use && !started) {
        NMLOG(1, "All NP resource ctrl start failed.service stopping...");
        nm_event(nm_ev::cluster_stopped, "all np resources failed.");
        post(NM_ACT_STOP, "STOP");
        return RC_SHUTDOWN;
    }
    return 0;
}

// Goes through types and resources in the reverse of their table order. All resources are taken
// offline before the first pTerm, and all are terminated before the first pDllTerm, so no plug-in
// is shut down while its resources are still to be handled. Failures are logged and do not end the
// passes; the result is 0 in every case.
int stop_resources(int ctrlid) {
    NMLOG(4, ctrlid == NP_RC_STOP ? "Resource stopping..." : "Resource stopping(force)...");
    const int plugin_id = ctrlid == NP_RC_STOP ? NM_CTRL_OFFLINE : NM_CTRL_FORCE_OFFLINE;
    auto& types = g_np.nptypelist;
    for (auto t = types.rbegin(); t != types.rend(); ++t) {
        if (!t->exist || t->func.pCtrl == nullptr) continue;
        for (int i = t->nprscnum - 1; i >= 0; --i) {
            nm_nprsclist& r = t->ptr[i];
            if (!r.exist) continue;
            // A fatal result is only logged here, whereas start_resources answers it with a halt
            // request.
            const int ret = t->func.pCtrl(r.name, plugin_id);
            if (ret == NM_NP_SUCCESS)
                NMLOG(4, "  Ctrl stop > type(%s) name(%s)", r.type, r.name);
            else if (ret == NM_NP_FATAL_SERVER)
                NMLOG(1, "  Ctrl stop fatal error(shutdown start...) > type(%s) name(%s)", r.type,
                      r.name);
            else
                NMLOG(1, "  Ctrl stop failed >  type(%s) name(%s) ret(%d)", r.type, r.name, ret);
        }
    }
    for (auto t = types.rbegin(); t != types.rend(); ++t) {
        if (!t->exist || t->func.pTerm == nullptr) continue;
        for (int i = t->nprscnum - 1; i >= 0; --i) {
            nm_nprsclist& r = t->ptr[i];
            if (!r.exist) continue;
            if (int ret = t->func.pTerm(r.name); ret == 0)
                NMLOG(4, "  Term > type(%s) name(%s)", r.type, r.name);
            else
                NMLOG(1, "  Term failed > type(%s) name(%s) ret(%d)", r.type, r.name, ret);
        }
    }
    for (auto t = types.rbegin(); t != types.rend(); ++t) {
        if (!t->exist || t->func.pDllTerm == nullptr) continue;
        t->func.pDllTerm();
        NMLOG(8, "  Dll term > (%s)", t->type);
    }
    return 0;
}

void post_nmchange() {
    // The first node map is the boot wait's to post, at its end, once this server is known
    // online: a resolution during the wait (a peer lost meanwhile) leaves it to the wait,
    // or the control daemon would place every group from a map the wait has not decided.
    int wait = 1;
    // An unreadable state is treated like a finished wait, so the notice is posted rather than
    // held back.
    if (int ret = shmnm_getwaitstat(&wait); ret != 0) {
        NMLOG(1, "shmnm_getwaitstat() failed(ret:%d)", ret);
        wait = 1;
    }
    if (wait == 0) {
        NMLOG(4, "boot wait: nmchange left to its end");
        return;
    }
    NMLOG(4, "set nmchange semaphore(nm -> rc)");
    if (int ret = sem_set_nmchange(); ret != 0) NMLOG(1, "sem_set_nmchange failed.err=%d", ret);
}

// Writes a tick stamp to the segment at most once per interval, driven by the loop of checknpstat.
// The constructor already writes the first one. With nphchkuse at 0 both public methods do
// nothing.
class HealthStamp {
  public:
    HealthStamp() {
        if (g_np.nphchkuse == 0) return;
        long tck = cs::tick_rate();
        if (tck <= 0) {
            NMLOG(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
            tck = 100;
        } else {
            NMLOG(4, "sysconf(_SC_CLK_TCK) : %d", static_cast<int>(tck));
        }
        // The interval is kept in ticks to match xmllib_times: 60 seconds at 100 ticks per second
        // give 6000.
        interval_ = static_cast<uint32_t>(g_np.nphchkintv) * static_cast<uint32_t>(tck);
        stamp();
    }
    // Example across a wrap: last_ 0xFFFFFF00 and a current count of 0x100 differ by 0x200, or 512
    // ticks, which is below 6000, so no stamp is due yet.
    void refresh() {
        if (g_np.nphchkuse == 0) return;
        // Unsigned differences keep working when the tick counter wraps.
        if (static_cast<uint32_t>(xmllib_times(nullptr)) - last_ >= interval_) stamp();
    }

  private:
    void stamp() {
        // Set before the write, so a failed write is tried again only after another full interval.
        last_ = static_cast<uint32_t>(xmllib_times(nullptr));
        if (int ret = shmnm_sethealthcheck("nm", static_cast<int>(last_)); ret != 0)
            NMLOG(1, "shmnm_sethealthcheck() failed(ret:%d). ignore.", ret);
        NMLOG(8, "sethealthcheck(0x%lx).", static_cast<unsigned long>(last_));
    }
    uint32_t interval_ = 0;
    uint32_t last_ = 0;
};

}  // namespace

// An unknown id is logged and gives 0; RC_SHUTDOWN can come only from the two start ids.
int resourcecontrol(int ctrlid) {
    switch (ctrlid) {
        case NP_RC_START:
        case NP_RC_RESUME:
            return start_resources(ctrlid);
        case NP_RC_STOP:
        case NP_RC_FORCE_STOP:
            return stop_resources(ctrlid);
        default:
            NMLOG(1, "ctrlid invalid.(ctrlid:%d)", ctrlid);
            return 0;
    }
}

// Brings Status in line with the segment, then acts on the result: ping state, a resolution for a
// disk that came online, release of a hold. Mode 0 takes over the first statuses without up or
// down events; mode 1 follows a change notice, raises those events and clears startflg.
int changenpstat(int mode) {
    bool disk_trigger = false;
    for (size_t ti = 0; ti < g_np.nptypelist.size(); ++ti) {
        nm_nptypelist& t = g_np.nptypelist[ti];
        for (int i = 0; i < t.nprscnum; ++i) {
            nm_nprsclist& r = t.ptr[i];
            int st = NP_UNUSED;
            if (r.exist) {
                if (int ret = shmnm_getnprscsvstat(r.type, r.name, gTable.priority, &st);
                    ret != 0) {
                    NMLOG(1, "shmnm_getnprscsvstat(%s) failed(ret:%d)", r.name, ret);
                    // The resource keeps its previous Status, so a failed read is not mistaken for
                    // a change.
                    continue;
                }
                // Looks for the step from not online to online, so it has to run before Status is
                // overwritten further down. Several disks coming online in one pass cause a single
                // resolution.
                if (!disk_trigger && is_disk(t) && r.Status != NM_ONLINE && st == NM_ONLINE &&
                    r.startflg == 0)
                    disk_trigger = true;
            }
            // A notice that brought no new value for this resource raises no second event.
            if (st == r.Status) continue;
            switch (st) {
                case NM_ONLINE:
                    NMLOG(4, "ONLINE  : %s(%d)", r.name, r.priority);
                    if (mode == 1) {
                        r.startflg = 0;
                        nm_event(nm_ev::resource_up, r.name, gTable.name);
                    } else {
                        NMLOG(4, "break!(ONLINE)");
                    }
                    break;
                case NM_OFFLINE:
                    NMLOG(4, "OFFLINE : %s(%d)", r.name, r.priority);
                    if (mode == 1) {
                        // Only a resource that was online is reported as down. One whose start
                        // failed, with Status 4, gets the log line but no event when it turns to
                        // NM_OFFLINE.
                        if (r.Status == NM_ONLINE) {
                            r.startflg = 0;
                            nm_event(nm_ev::resource_down, r.name, gTable.name);
                        }
                    } else {
                        NMLOG(4, "break!(OFFLINE)");
                    }
                    break;
                case NP_UNUSED:
                    NMLOG(4, "UNUSED  : %s(%d)", r.name, r.priority);
                    break;
                default:
                    nm_event(nm_ev::np_resource_unknown, r.name, gTable.name);
                    NMLOG(1, "UNKNOWN : %s(%d) status(%d)", r.name, r.priority, st);
            }
            // Updated and shared before the checks below, so that a resolution started from this
            // pass works with the new statuses.
            r.Status = st;
            np_share_status(static_cast<int>(ti), i, st);
        }
    }
    // One online ping resource in use makes this server's ping state online. Only the first pingnp
    // type is considered, and without such a type nothing is written.
    for (auto& t : g_np.nptypelist) {
        if (std::strcmp(t.type, "pingnp") != 0) continue;
        bool online = false;
        for (int i = 0; i < t.nprscnum; ++i)
            if (t.ptr[i].exist && t.ptr[i].Status == NM_ONLINE) online = true;
        const int ret = shmnm_setpingstat(gTable.name, online ? NM_ONLINE : NM_OFFLINE);
        if (ret != 0) NMLOG(1, "shmnm_setpingstat(%s) failed(ret:%d)", gTable.name, ret);
        if (online && ret == 0) NMLOG(4, "shmnm pingnp status ONLINE set.");
        if (!online) NMLOG(4, "shmnm pingnp status OFFLINE set.");
        break;
    }
    // Leaves before the hold check, which is then up to a later pass.
    if (disk_trigger) {
        if (npresolutionstart(3, 0, nullptr, 0) == 0) post_nmchange();
        return 0;
    }
    // Both flags are needed: disks_fine stays true when there is no disk resource, and a hold must
    // not be released on that ground alone.
    bool disk_in_use = false;
    bool disks_fine = true;
    for (auto& t : g_np.nptypelist) {
        if (!is_disk(t)) continue;
        for (int i = 0; i < t.nprscnum; ++i) {
            if (!t.ptr[i].exist) continue;
            disk_in_use = true;
            int st = t.ptr[i].Status;
            if (st != NM_ONLINE && st != NP_UNUSED) disks_fine = false;
        }
    }
    if (disk_in_use && disks_fine) {
        int hold = 0;
        if (int ret = shmnm_getholdstat(gTable.name, &hold); ret != 0) {
            // Without a readable hold state nothing is released in this pass.
            NMLOG(1, "shmnm_getholdstat() failed.(ret:%d)", ret);
            hold = 0;
        }
        if (hold != 0) {
            nm_event(nm_ev::hold_released, gTable.name);
            if (int ret = shmnm_setholdstat(gTable.name, 0); ret != 0)
                NMLOG(1, "shmnm_setholdstat() failed.(ret:%d)", ret);
            post_nmchange();
        }
    }
    return 0;
}

// Reports its start before the first status pass, so whoever waits for the thread does not wait
// for that pass too.
void* checknpstat(void*) {
    NMLOG(4, "checknpstat thread start...");
    np_thread_started(true);
    if (int ret = changenpstat(0); ret != 0) NMLOG(1, "changestat() failed(ret:%d)", ret);
    HealthStamp health;
    for (;;) {
        if (g_np.btermsig) {
            NMLOG(4, "recv signal(USR1):term");
            NMLOG(4, "btermsig flag is TRUE");
            break;
        }
        // Queued notices are handled one after another without a pause; the one-second sleep comes
        // only when none is there. The health stamp is refreshed before that branch, so it stays
        // current while no status changes.
        const bool notice = sem_wait_npchange(0) == 0;
        health.refresh();
        if (!notice) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        NMLOG(8, "recv np resource status change semaphore");
        if (int ret = changenpstat(1); ret != 0) NMLOG(1, "changenpstat() failed(ret:%d)", ret);
    }
    NMLOG(4, "checknpstat() thread ended.");
    NMLOG(8, "checknpstatexit() exit");
    return nullptr;
}

// Serves one request at a time, within this thread. A stop or resolution therefore finishes before
// btermsig is looked at again or the next request is taken.
void* checknpact(void*) {
    NMLOG(4, "checknpact thread start...");
    np_thread_started(false);
    for (;;) {
        if (g_np.btermsig) {
            NMLOG(4, "btermsig flag is TRUE");
            break;
        }
        const int wait = sem_wait_npresolve(1);
        if (wait == SEM_TIMEOUT) continue;
        if (wait != 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        NMLOG(8, "recv np status change semaphore");
        int reason = 0;
        clock_t when = 0;
        struct tm at {};
        if (int ret = shmnm_getnpinfo(&reason, &when, &at); ret != 0) {
            NMLOG(1, "shmnm_getnpinfo() failed(ret:%d)", ret);
            reason = 0;
        }
        // Each branch returns here only when its work is over, so NP_DONE below follows the
        // complete stop or resolution. It is written after a failure or an unknown reason as well;
        // the failure itself shows only in the log.
        switch (reason) {
            case NP_START_CLUSTER:
            case NP_SERVER_DOWN: {
                int ret = npresolutionstart(reason, static_cast<int>(when), &at, 0);
                if (ret != 0) {
                    // Any nonzero result suppresses the node map notice.
                    NMLOG(1, "npresolutionstart() result:%d", ret);
                } else {
                    post_nmchange();
                }
                break;
            }
            case 4:
                if (int ret = resourcecontrol(NP_RC_FORCE_STOP); ret != 0)
                    NMLOG(1, "resourcecontrol(OFFLINE_FORCE) failed(ret:%d)", ret);
                break;
            case NP_STOP_RESOURCE:
                if (int ret = resourcecontrol(NP_RC_STOP); ret != 0)
                    NMLOG(1, "resourcecontrol(OFFLINE) failed(ret:%d)", ret);
                break;
            default:
                break;
        }
        // Reason 6 with this process's tick count: the request is done.
        if (int ret = shmnm_setnpinfo(NP_DONE, xmllib_times(nullptr), nullptr); ret != 0)
            NMLOG(1, "shmnm_setnpinfo() failed(ret:%d)", ret);
    }
    NMLOG(8, "npactexit() exit");
    return nullptr;
}
