// One network-partition resolution: a main thread starts one thread per group that needs
// resolving, combines their results and acts on the outcome; the caller waits for it at
// most the wait limit and otherwise orders the action itself.
//
// A main thread past the limit is not cancelled in the middle of a plug-in call: it is
// marked abandoned, runs to its end without acting, and owns its state through a shared
// pointer, so the caller may return at once. It is kept, joined by a later resolution once
// it has ended or by npres_join_abandoned before the plug-ins are closed; a later run may
// overlap it, so each run keeps its group results to itself and the servers' statuses in
// the tables are read and written whole.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "actctrl.h"
#include "moxipc.h"
#include "npres_int.h"
#include "shmnm.h"

namespace npres {
namespace {

// Held by npresolutionstart from before the reason and tick are stored until its wait is over, so
// callers resolve one after the other.
std::mutex hNPResolve;
// Atomic because the group threads of an abandoned run may still read these while the next start
// writes its own values.
std::atomic<int> gNPReason{0};
std::atomic<unsigned> gDownTick{0};
// Guards `descript`, which a group thread fills on a fatal result and raise_outcome_event reads
// later. With several fatal groups the last text written is the one reported.
std::mutex descript_mutex;
char descript[65];

// Shared by one main thread and the caller waiting for it; `mutex` guards the three plain fields.
// `abandoned` is set only while `gThreadEnd` is still false.
struct Run {
    std::mutex mutex;
    std::condition_variable ended_cond;
    bool gThreadEnd = false;
    bool abandoned = false;
    int outcome = 3;
};

// Keeps the thread with its run, whose `gThreadEnd` tells when a join will not block for long. The
// thread must be joined before the entry is destroyed, since destroying a joinable std::thread
// ends the process.
struct Abandoned {
    std::thread thread;
    std::shared_ptr<Run> run;
};
std::mutex abandoned_mutex;
std::vector<Abandoned> abandoned;

// Joins the abandoned runs that have ended, or every one when `all`.
void join_abandoned(bool all) {
    // Entries are moved out under the lock and joined after it is released, so a long plug-in call
    // does not block another thread that has to add or look through entries.
    std::vector<Abandoned> done;
    {
        std::lock_guard hold(abandoned_mutex);
        for (auto it = abandoned.begin(); it != abandoned.end();) {
            bool ended = all;
            if (!ended) {
                // The run's mutex is taken inside `abandoned_mutex` here; code that holds a run's
                // mutex must therefore release it before taking `abandoned_mutex`.
                std::lock_guard lock(it->run->mutex);
                ended = it->run->gThreadEnd;
            }
            if (ended) {
                done.push_back(std::move(*it));
                it = abandoned.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& a : done) a.thread.join();
}

// Overlapping runs share the node table, so its status field has to be read through this and
// written through set_status to avoid a data race.
int status_of(nm_nodestat& s) {
    return std::atomic_ref<int>(s.status).load();
}
void set_status(nm_nodestat& s, int v) {
    std::atomic_ref<int>(s.status).store(v);
}

const char* kinds_name(int k) {
    switch (k) {
        case kKindCom:
            return "COM";
        case kKindPing:
            return "PING";
        case kKindDisk:
            return "DISK";
        case kKindMajo:
            return "MAJO";
        case kKindCom | kKindDisk:
            return "COM + DISK";
        case kKindPing | kKindDisk:
            return "PING + DISK";
        default:
            return "Many!";
    }
}

// The position in the array is the result code used throughout the resolution, from 0 (go on) to 5
// (stop the service), so the order must not change.
const char* result_name(int r) {
    static const char* names[] = {"ALIVE",    "EXECUTE NPACTION", "CANNOT NP RESOLVE",
                                  "CANNOTNP", "FATALSERVER",      "SERVICE STOP"};
    return r >= 0 && r <= 5 ? names[r] : "INVALID!";
}

const char* plugin_result_name(int r) {
    switch (r) {
        case NM_NP_SUCCESS:
            return "SUCCESS";
        case NM_NP_NETWORK_PARTITION:
            return "NETWORK PARTITION";
        case NM_NP_CANNOT_RESOLVE:
            return "CANNOT NP RESOLVE";
        case NM_NP_FATAL_SERVER:
            return "FATAL SERVER";
        default:
            return "INVALID!";
    }
}

// The null result is also a test: carry_out and raise_outcome_event use it to tell the codes
// 0x200000b to 0x2000012 from the plain stop, shutdown and reboot.
const char* final_action_text(int code) {
    switch (code) {
        case 0x200000b:
            return "System panic by sysrq";
        case 0x200000c:
            return "System reset by keepalive driver";
        case 0x200000d:
            return "System panic by keepalive driver";
        case 0x200000e:
            return "System reset by BMC";
        case 0x200000f:
            return "System power down by BMC";
        case 0x2000010:
            return "System power cycle by BMC";
        case 0x2000011:
            return "NMI send by BMC";
        case 0x2000012:
            return "IO Fencing send by ACPI driver";
        default:
            return nullptr;
    }
}

const char* my_name() {
    return proc().gTable->name;
}

// The server's status from the segment; `fallback` when it cannot be read.
int node_status(const char* name, int fallback, int level = 1) {
    int status = fallback;
    if (int ret = shmnm_getnodestat(name, &status); ret != 0) {
        NPLOG(level, "shmnm_getnodestat(%s) failed(ret:%d)", name, ret);
        // Returns the caller's value rather than `status`, so nothing a failed call may have
        // written is used.
        return fallback;
    }
    return status;
}

// Builds the server list handed to the plug-ins and refreshes the node table on the way. An empty
// list means the group has no servers, which execping turns into result 3.
std::vector<NM_QUERY_SERVER> makenodemap(const nm_npmgrlist& g) {
    if (g.servernum <= 0) {
        NPLOG(1, "Server nothing.");
        return {};
    }
    std::vector<NM_QUERY_SERVER> map(static_cast<size_t>(g.servernum));
    NPLOG(4, "NP Server list..");
    for (int i = 0; i < g.servernum; ++i) {
        nm_nodestat& s = proc().pstat[g.srvindex[i]];
        // Copies the whole 256-byte field, terminator included, so `Servername` must be at least
        // that large.
        std::memcpy(map[i].Servername, s.name, sizeof s.name);
        const int status = node_status(s.name, status_of(s));
        set_status(s, status);
        // Only ONLINE counts as alive; OFFLINE, unknown and unused are all passed on as not alive.
        map[i].Alive = status == 1;
        map[i].ServerIndex = s.priority;
        NPLOG(4, " Server[%d] %s [status:%s] [pri:%d]", i, s.name,
              status == 1   ? "ONLINE"
              : status == 2 ? "OFFLINE"
                            : "OTHERS!",
              s.priority);
    }
    return map;
}

// Asks the online ping resources in turn and returns 0, 1, 3, 4 or 5. A partition, an unresolvable
// or a fatal answer ends the loop, while a success lets the next resource be asked.
int execping(nm_npmgrlist& g) {
    NpProcess& p = proc();
    NPLOG(4, "PING np resolution start...");
    std::vector<std::pair<nm_nptypelist*, nm_nprsclist*>> online;
    for (int i = 0; i < g.npindex1num; ++i) {
        nm_nptypelist& t = p.nptypelist[g.npindex1[i].type];
        if (std::strcmp(t.type, "pingnp") != 0) continue;
        nm_nprsclist& r = t.ptr[g.npindex1[i].index];
        if (r.Status == 1) online.emplace_back(&t, &r);
    }
    if (online.empty()) {
        NPLOG(1, "All PING resource offline.");
        // Without an online ping resource nothing can be asked, so the settings decide. Reason 1
        // with `pingnpaction` 1 gives 5, reason 1 with the default 2 gives 0, and other reasons
        // give 3.
        if (gNPReason != 1) {
            NPLOG(1, "Can not np resolution.");
            return 3;
        }
        if (p.pingnpaction == 1) {
            NPLOG(1, "Service stopping.");
            return 5;
        }
        NPLOG(1, "Server alive(continue).");
        return 0;
    }
    auto map = makenodemap(g);
    if (map.empty()) {
        NPLOG(1, "Make nodemap failed.");
        return 3;
    }
    int result = 3;
    for (auto [type, rsc] : online) {
        int ret = type->func.pNpResolve ? type->func.pNpResolve(rsc->name, g.servernum, map.data(),
                                                                gNPReason, gDownTick, 0, 0, 0, 0)
                                        : -1;
        NPLOG(4, "  NP resolve > (%s)(result:%s)", rsc->name, plugin_result_name(ret));
        if (ret == NM_NP_SUCCESS) {
            // Not returned yet, because a later resource may still object: success followed by a
            // network partition gives 1.
            result = 0;
            continue;
        }
        if (ret == NM_NP_NETWORK_PARTITION) return 1;
        if (ret == NM_NP_CANNOT_RESOLVE) return 3;
        if (ret == NM_NP_FATAL_SERVER) {
            // The text must be stored before 4 is returned, since the outcome event for a fatal
            // result is built from it.
            std::lock_guard lock(descript_mutex);
            int size = 64;
            std::memset(descript, 0, sizeof descript);
            shmnm_getnpdescript("pingnp", rsc->name, descript, &size);
            return 4;
        }
        // An unrecognised answer also replaces an earlier success, but the loop goes on and a
        // later success sets the result back to 0.
        result = 3;
        NPLOG(4, "  NP resolve others error.ret=%d", ret);
    }
    NPLOG(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(result));
    return result;
}

// Body of one group thread. It writes only the slot it was given, so the group threads need no
// lock for their results; the main thread reads them after joining.
void npresolutionexec(nm_npmgrlist* g, int* rtn) {
    NPLOG(4, "np group resolution start...(grp:%d type:%s)", g->group, kinds_name(g->nptype));
    int result = 3;
    // The kind is tested as a bit, so a group of kind 6 (PING + DISK) gets its result from its
    // ping resources.
    if (g->nptype & kKindPing) result = execping(*g);
    NPLOG(4, "np group resolution result.(grp:%d type:%s result:%s)", g->group,
          kinds_name(g->nptype), result_name(result));
    *rtn = result;
    NPLOG(4, "npresolutionexec() exit");
}

int event_for(int outcome, int code) {
    // Each cell checked against the arguments raise_outcome_event passes with it.
    static const int ids[3][4] = {
        {moxlog::id_of<nm_ev::np_detected_stop, const char*>,
         moxlog::id_of<nm_ev::np_detected_shutdown, const char*>,
         moxlog::id_of<nm_ev::np_detected_reboot, const char*>,
         moxlog::id_of<nm_ev::np_detected_action, const char*, const char*>},
        {moxlog::id_of<nm_ev::np_unresolved_stop, const char*>,
         moxlog::id_of<nm_ev::np_unresolved_shutdown, const char*>,
         moxlog::id_of<nm_ev::np_unresolved_reboot, const char*>,
         moxlog::id_of<nm_ev::np_unresolved_action, const char*, const char*>},
        {moxlog::id_of<nm_ev::cluster_stopped, const char*>,
         moxlog::id_of<nm_ev::server_shut_down, const char*, const char*>,
         moxlog::id_of<nm_ev::np_fatal_reboot, const char*, const char*>,
         moxlog::id_of<nm_ev::np_fatal_action, const char*, const char*, const char*>}};
    // act_on passes only 1, 3 and 4, so the last row is the fatal one. Outcome 3 with code
    // 0x2000002 picks row 1, column 1: the unresolved shutdown.
    int row = outcome == 1 ? 0 : outcome == 3 ? 1 : 2;
    int col = code == 0x2000001 ? 0 : code == 0x2000002 ? 1 : code == 0x2000003 ? 2 : 3;
    return ids[row][col];
}

// The arguments must follow the order of the chosen text: action name if there is one, then server
// name, then the fatal description. `text` is set exactly for the codes of the last column, as
// nprecover lets no others through.
void raise_outcome_event(int outcome, int code) {
    int id = event_for(outcome, code);
    const char* text = final_action_text(code);
    std::lock_guard lock(descript_mutex);
    if (outcome != 4) {
        if (text)
            NPEVENT(id, text, my_name());
        else
            NPEVENT(id, my_name());
    } else if (id == nm_ev::cluster_stopped.id) {
        NPEVENT(id, descript);
    } else if (text) {
        NPEVENT(id, text, my_name(), descript);
    } else {
        NPEVENT(id, my_name(), descript);
    }
}

void carry_out(int code) {
    // The special actions are carried out from this process only when `useactctrl` is 1; otherwise
    // they go to the process manager like a plain stop, shutdown or reboot.
    if (final_action_text(code) && proc().useactctrl == 1) {
        if (int ret = actctrl_main(proc().phnmlog, "nm", code); ret != 0)
            NPLOG(1, "actctrl_main() failed.(nprecover:0x%08x ret:%d)", code, ret);
    } else {
        post_action(code, "");
    }
    // Set even when the action failed, so later resolutions return 0 and later fatal requests are
    // ignored.
    gDown = true;
}

void act_on(int outcome) {
    switch (outcome) {
        case 0: {
            NPLOG(4, "NP resolution completed.");
            if (int ret = shmnm_setholdstat(my_name(), 0); ret != 0)
                NPLOG(1, "shmnm_setholdstat() failed.(ret:%d)", ret);
            setpingnpoffline();
            return;
        }
        // Always the cluster stop code, whatever action is configured, which is why this case
        // leaves before nprecover is asked.
        case 5:
            NPLOG(1, "Service stop.");
            NPEVENT(nm_ev::np_unresolved_stop, my_name());
            post_action(0x2000001, "STOP");
            gDown = true;
            return;
        default:
            break;
    }
    int code = nprecover();
    if (outcome == 1) NPLOG(1, "Execute npaction(0x%08x) by the network partition.", code);
    if (outcome == 3) NPLOG(1, "Cannot network partition resolution. (npaction:0x%08x)", code);
    if (outcome == 4) NPLOG(1, "Fatal error. (npaction:0x%08x)", code);
    raise_outcome_event(outcome, code);
    carry_out(code);
}

// Runs on the main thread of a resolution: refreshes the statuses, starts the group threads, joins
// them, combines their results and acts unless the caller has given the run up.
int npresolutionmain(Run& run) {
    NpProcess& p = proc();
    NPLOG(4, "np resolution main start...");
    for (int i = 0; i < p.gTable->nodenum; ++i)
        set_status(p.pstat[i], node_status(p.pstat[i].name, 9));
    std::vector<std::thread> threads;
    // Sized once before any thread starts, because the threads keep pointers into it. The initial
    // 0 makes an existing group that needs no resolution count as alive.
    std::vector<int> rtn(static_cast<size_t>(std::max(p.gTable->npgroupnum, 0)), 0);
    bool failed = false;
    for (int gi = 0; gi < p.gTable->npgroupnum && !failed; ++gi) {
        nm_npmgrlist& g = p.npmgrlist[gi];
        if (!g.exist) continue;
        if (g.servernum <= 1) {
            NPLOG(4, "My group(%d) is 1 node. Np resolution ignore.", g.group);
            continue;
        }
        bool need = false;
        for (int i = 0; i < g.servernum && !need; ++i) {
            nm_nodestat& s = p.pstat[g.srvindex[i]];
            // This server's own entry is passed over, so only another server that is not ONLINE
            // makes the group need resolving.
            if (std::strcmp(s.name, my_name()) == 0) continue;
            need = node_status(s.name, status_of(s)) != 1;
        }
        if (!need) {
            NPLOG(4, "Down server nothing(grp:%d). Np resolution ignore.", g.group);
            continue;
        }
        try {
            threads.emplace_back(npresolutionexec, &g, &rtn[static_cast<size_t>(gi)]);
            NPLOG(4, "npresolutionexec thread initialized");
        } catch (const std::system_error& e) {
            NPLOG(1, "pthread_create(npresolutionexec) failed(ret:%d,errno:%d)", e.code().value(),
                  errno);
            // Ends the loop instead of returning, because the threads already started still write
            // into `rtn` and have to be joined first.
            failed = true;
        }
    }
    int outcome = -1;
    for (auto& t : threads) t.join();
    if (failed) {
        // One group that could not be examined makes the whole outcome unresolved, whatever the
        // others found.
        outcome = 3;
    } else if (!threads.empty()) {
        std::vector<int> results;
        // Groups that do not exist are left out, while skipped ones take part with their 0. This
        // matters in npres_combine, where a 0 can outweigh a partition.
        for (int gi = 0; gi < p.gTable->npgroupnum; ++gi)
            if (p.npmgrlist[gi].exist) results.push_back(rtn[static_cast<size_t>(gi)]);
        outcome = npres_combine(p.gTable->npmode, results.data(), static_cast<int>(results.size()));
    } else {
        // No group needed resolving, which is handled like a successful resolution.
        outcome = 0;
    }
    {
        std::lock_guard lock(run.mutex);
        if (run.abandoned) return outcome;  // the caller has ordered the action itself
    }
    // Covers 2 and the -1 of an empty combination: the servers that are down get their ping status
    // updated, no action is ordered, and the caller gets 0.
    if (outcome < 0 || outcome > 5 || outcome == 2) {
        NPLOG(1, "np result error.(code:%d)", outcome);
        setpingnpoffline();
        outcome = 0;
    } else {
        act_on(outcome);
    }
    NPLOG(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(outcome));
    return outcome;
}

// Used when the main thread cannot be started or exceeds the limit. The action goes through the
// process manager, and the caller is told 3, "cannot resolve".
int resolution_failed() {
    NPEVENT(nm_ev::np_unresolved_shutdown, my_name());
    post_action(nprecover(), "");
    return 3;
}

}  // namespace

void npres_join_abandoned() {
    join_abandoned(true);
}

// The heartbeat time-out is in ms. With 90000, interval 15, 3 retries and no disk time-out, a=90,
// b=16 and w=31*3-90=3, so the floor of 2*31=62 seconds applies. A disk time-out of 80000 ms
// raises w to 83, which is then returned.
int npres_wait_limit(int hbto, int diskretryint, int diskretrycnt, int disk_iotimeout) {
    int a = hbto / 1000;
    int b = hbto / 6000 + 1;
    int d = disk_iotimeout / 1000;
    int w = (diskretryint + b) * diskretrycnt - a + d;
    int twice = 2 * (diskretryint + b);
    // Signed: a short heartbeat time-out makes W negative, which must not mean "no wait".
    return w > twice ? w : twice;
}

int npres_combine(int npmode, const int* results, int count) {
    int out = -1;
    for (int i = 0; i < count; ++i) {
        int r = results[i];
        if (r < 0 || r > 5) {
            NPLOG(1, "ExitCode invalid.(code:%d)", r);
            // Skipped without touching `out`, so a list holding only invalid codes still gives -1.
            continue;
        }
        if (npmode == 0) {
            // In this mode the first group that says leave decides: 0, 1, 3 gives 1 and the 3 is
            // never looked at.
            if (r == 1 || r == 3 || r == 4 || r == 5) return r;
            // Without such a group a 2 is kept over any 0, before or after it: 0, 2, 0 gives 2.
            if (r == 2 || out != 2) out = r;
            continue;
        }
        switch (r) {
            case 0:
                // A group that still reaches the outside outweighs a partition seen by another:
                // both 0, 1 and 1, 0 give 0.
                if (out == -1 || out == 0 || out == 1) out = 0;
                break;
            case 1:
                if (out != 0 && out != 2) out = 1;
                break;
            case 2:
                if (out != 3 && out != 4) out = 2;
                break;
            case 3:
            case 4:
                out = r;
                break;
            case 5:
                // A service stop ends the combination at once, whatever came before or follows.
                return 5;
        }
    }
    return out;
}

}  // namespace npres

using namespace npres;

// Writes ping status 2 for the other servers that are OFFLINE or unknown. A server that is ONLINE
// is left alone, and a failed write does not keep the rest from being handled.
void setpingnpoffline(void) {
    NpProcess& p = proc();
    for (int i = 0; i < p.gTable->nodenum; ++i) {
        const char* name = p.pstat[i].name;
        if (strcasecmp(name, my_name()) == 0) continue;
        // A status that cannot be read becomes 9, so such a server is marked OFFLINE too.
        int status = node_status(name, 9);
        if (status != 2 && status != 9) {
            NPLOG(4, "not set pingnpstatus OFFLINE(server:%s)", name);
            continue;
        }
        if (int ret = shmnm_setpingstat(name, 2); ret != 0) {
            NPLOG(1, "shmnm_setpingstat(%s) failed(ret:%d)", name, ret);
            continue;
        }
        if (status == 2)
            NPLOG(4, "set pingnpstatus OFFLINE(server:%s)", name);
        else
            NPLOG(4, "set pingnpstatus OFFLINE(server:%s(UNKNOWN))", name);
    }
}

// The checks come first, and each returns 0 because there is nothing to resolve or a stop or an
// action is already under way. The time and majority arguments are not used.
int npresolutionstart(int NPReason, int DownTick, struct tm*, int) {
    NpProcess& p = proc();
    NPLOG(4, "np resolution start...");
    if (!p.gTable || p.gTable->npgroupnum <= 0) {
        NPLOG(4, "NP is not registered.");
        return 0;
    }
    if (p.gTable->nodenum <= 1) {
        NPLOG(4, "My cluster is 1 node cluster. NP resolution ignore.");
        return 0;
    }
    bool used = false;
    for (int i = 0; i < p.gTable->npgroupnum; ++i) used |= p.npmgrlist[i].exist != 0;
    if (!used) {
        NPLOG(4, "NP is unused.");
        return 0;
    }
    if (p.bStopFlag && *p.bStopFlag) {
        NPLOG(4, "Already stop request received. NP resolution ignore.");
        return 0;
    }
    if (gDown) {
        NPLOG(4, "Already down request received. NP resolution ignore.");
        return 0;
    }
    std::unique_lock serial(hNPResolve);
    // Collects only runs that have already ended, so a plug-in call that is still hanging does not
    // hold up this resolution.
    join_abandoned(false);
    gNPReason = NPReason;
    gDownTick = static_cast<unsigned>(DownTick);
    int disk = 0;
    // The largest time-out is taken, so that the wait allows for the slowest disk type.
    for (int i = 0; i < p.gTable->nptypenum; ++i)
        if (std::strcmp(p.nptypelist[i].type, "disknp") == 0)
            disk = std::max(disk, p.nptypelist[i].maxiotimeout);
    int limit = npres_wait_limit(p.hbto, p.diskretryint, p.diskretrycnt, disk);

    auto run = std::make_shared<Run>();
    std::thread main;
    try {
        // The lambda copies the shared pointer, so the run stays valid when this function returns
        // at the limit while the thread is still working.
        main = std::thread([run] {
            int outcome = npresolutionmain(*run);
            std::lock_guard lock(run->mutex);
            run->outcome = outcome;
            // Set after the outcome and under the same lock, so a waiter that sees the flag also
            // sees the final outcome.
            run->gThreadEnd = true;
            run->ended_cond.notify_all();
            NPLOG(4, "npresolutionmain() exit");
        });
    } catch (const std::system_error& e) {
        NPLOG(1, "pthread_create(npresolutionmain) failed(ret:%d,errno:%d)", e.code().value(),
              errno);
        // Released before the action is posted, so another caller is not held up by it.
        serial.unlock();
        return resolution_failed();
    }
    NPLOG(4, "npresolutionmain thread initialized");
    NPLOG(4, "npresolutionmain wait time=%d(s)", limit);
    std::unique_lock lock(run->mutex);
    // The predicate is checked before sleeping, so a thread that ended before this point is not
    // waited for.
    if (!run->ended_cond.wait_for(lock, std::chrono::seconds(limit),
                                  [&] { return run->gThreadEnd; })) {
        NPLOG(2, "npresolutionmain timeout.");
        // Still under the lock the wait returned with, so the thread sees the mark when it takes
        // the lock after resolving and before acting.
        run->abandoned = true;
        // Released before `abandoned_mutex` is taken, to keep the order join_abandoned uses; the
        // reverse order could deadlock.
        lock.unlock();
        {
            std::lock_guard hold(abandoned_mutex);
            // The thread has to be moved out, since leaving the function with `main` still
            // joinable would end the process.
            abandoned.push_back({std::move(main), run});
        }
        NPLOG(2, "pthread_join(npresolutionmain) success(canceled)");
        serial.unlock();
        return resolution_failed();
    }
    int outcome = run->outcome;
    lock.unlock();
    // Takes little time, as the thread has already set `gThreadEnd` and has nothing left to
    // resolve.
    main.join();
    NPLOG(8, "pthread_join(npresolutionmain) success(ret:%d,thret:%d)", 0, outcome);
    return outcome;
}
