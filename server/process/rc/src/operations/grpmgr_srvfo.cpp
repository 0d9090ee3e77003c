// Failover of the groups of lost servers: after a node-map change (the watcher) or early,
// for one server that announced its own end (the fast heartbeat time-out). Every survivor
// runs the same placement; each starts, after the forced stop of the lost server, only
// the groups that fall to itself.
#include <cstdlib>
#include <cstring>

#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "moxipc.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

// Decides where the groups of lost servers go and starts those that fall to this server. Both
// entry points check readiness and communication, collect a placement list and hand it to place(),
// which picks candidates, assigns them by policy rank, gives some a second chance and marks the
// rest as unplaced. take() applies the group's failover mode once the local server has won it. The
// fast time-out path also works from a shared table of server names, guarded by this mutex, and
// holds its entry until the ping wait is over.
std::mutex gapimtx_iofencing;

namespace {

bool is_local(const std::string& s) {
    return s == rc_localsrvname;
}

// Node state with the server of a fast time-out counted as down.
int state_of(const std::string& srv, const std::string& lost, int* st) {
    // With an empty `lost` the override is off and only shared memory is asked. Callers treat 1 as
    // online and 2 as down.
    if (!lost.empty() && srv == lost) {
        *st = 2;
        return 0;
    }
    return shmnm_getnodestat(srv.c_str(), st);
}

// Changes the working list and the published marker together, so later steps here see the same
// value that was sent out.
void set_marker(RcPlace& w, size_t g, const char* marker) {
    w.mark[g] = marker;
    rc_gmint_setgrpsrv_kick(w.grp[g].c_str(), marker);
}

void start_after_forcestop(RcPlace& w, size_t g, const std::string& from) {
    RCTR(4, " + %s", w.grp[g].c_str());
    if (rc_gmint_srv_forcestop_lets_start(from.c_str(), w.grp[g].c_str()))
        rc_gmint_strtgrpmine_kick(w.grp[g].c_str(), 0x402, 1, 1);
}

void start_other(RcPlace& w, size_t g, const std::string& from, const char* srv) {
    RCTR(4, " + %s (%s)", w.grp[g].c_str(), srv);
    if (rc_gmint_srv_forcestop_lets_start(from.c_str(), w.grp[g].c_str()))
        rc_gmint_strtgrpother_kick(srv, w.grp[g].c_str(), 0x402);
}

// A group of a lost server that falls to this server: the autonomic and site choices may
// still name another server.
void take(RcPlace& w, size_t g, const std::string& from, bool leftover) {
    const char* name = w.grp[g].c_str();
    const uint32_t fo = w.info[g].failover;
    const int num = static_cast<int>(w.policy[g].size());
    char srv[256] = "";
    if (fo == 100) {
        // Without the autonomic list no better server can be chosen, so the group stays with the
        // winner of the placement, this server.
        if (!rc_anm_list_present()) {
            RCTR(4, leftover ? "anmlist is NULL, anm FO is disabled."
                             : "g_autonomiclist is NULL, autonomic failover is disabled.");
            start_after_forcestop(w, g, from);
            return;
        }
        int ret = rc_gmint_getstrtnode_anm(&w.info[g], num, srv);
        if (ret == 0 && is_local(srv)) {
            start_after_forcestop(w, g, from);
        } else if (ret == 0) {
            start_other(w, g, from, srv);
        } else {
            RCTR(1, "rc_gmint_getstrtnode_anm() failed(%#x), start %s on %s",
                 static_cast<unsigned>(ret), name, rc_localsrvname);
            // No server could be chosen. Only a forcestart of 1 starts the group here anyway; 0
            // and -1 both leave it marked "..." and differ just in the trace text.
            const int f = rc_place_forcestart(name);
            if (f == 1) {
                RCTR(4, "start %s on %s forcibly.", name, rc_localsrvname);
                start_after_forcestop(w, g, from);
            } else {
                RCTR(4, f == 0 ? "do not start %s forcibly." : "do not start %s.", name);
                set_marker(w, g, "...");
            }
        }
        return;
    }
    // Site choice applies in the ranked phase alone. A leftover group of mode 200 or 201 skips it
    // and starts here, like the other modes that reach the end.
    if ((fo == 200 || fo == 201) && !leftover) {
        const int manual = fo == 201 ? 1 : 0;
        int ret = rc_gmint_getstrtnode_site(&w.info[g], num, manual, srv);
        if (ret == 0 && is_local(srv)) {
            start_after_forcestop(w, g, from);
        } else if (ret == 0) {
            start_other(w, g, from, srv);
        } else {
            RCTR(1, "rc_gmint_getstrtnode_site() failed(man:%d, ret:%#x).", manual,
                 static_cast<unsigned>(ret));
            set_marker(w, g, "...");
        }
        return;
    }
    start_after_forcestop(w, g, from);
}

// Placement of the groups of lost servers; `lost` is the fast time-out's server, counted
// as down and marked offline again before each phase.
int place(RcPlace& w, const std::string& lost) {
    // state_of() already counts `lost` as down without reading shared memory, so this write
    // matters to other readers of the node state. A failed write ends the placement; starts
    // already issued are not taken back.
    auto remark = [&]() -> int {
        if (lost.empty()) return 0;
        if (int ret = shmnm_setnodestat(lost.c_str(), 2); ret != 0) {
            RCTR(1, "shmnm_setnodestat() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        return 0;
    };
    const size_t n = w.grp.size();
    // Both run parallel to w.grp: from holds the lost server of a group, cand whether it still
    // needs a place.
    std::vector<std::string> from(n);
    std::vector<char> cand(n, 0);
    if (int ret = remark(); ret != 0) return ret;
    for (size_t g = 0; g < n; ++g) {
        // m refers into the list itself, so set_marker() changes it too. Each branch that calls it
        // therefore leaves the iteration without reading m again.
        const std::string& m = w.mark[g];
        const char* name = w.grp[g].c_str();
        if (m.empty() || m == "...") continue;
        if (m == "???") {
            if (w.info[g].start == 0) {
                RCTR(4, " + %s [] (START_MANUAL)", name);
                set_marker(w, g, "");
            } else if (w.info[g].failover == 0) {
                RCTR(4, " + %s [] (FO_MANUAL)", name);
                set_marker(w, g, "");
            } else {
                cand[g] = 1;
            }
            continue;
        }
        int st = 0;
        if (int ret = state_of(m, lost, &st); ret != 0) {
            RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", m.c_str(), static_cast<unsigned>(ret));
            // An unreadable state skips just this group, whereas the later phases give up
            // entirely.
            continue;
        }
        if (st != 2) continue;
        if (w.info[g].failover == 0) {
            RCTR(4, " + %s [] (FO_MANUAL)", name);
            set_marker(w, g, "");
            continue;
        }
        cand[g] = 1;
        from[g] = m;
    }
    if (int ret = remark(); ret != 0) return ret;
    // Ranks are the outer loop, so each group is tried on its first choice before any group gets a
    // second. Say A lists servers 0, 1 and B lists 1, 0, both with exclusive 1, and server 0 is
    // down: B takes server 1 at rank 0, and A is refused there at rank 1. With the loops swapped,
    // A would take it first.
    for (int i = 0; i < w.nsrv; ++i)
        for (size_t g = 0; g < n; ++g) {
            if (cand[g] == 0 || w.policy[g].size() <= size_t(i)) continue;
            std::string srv;
            int id = 0, st = 0;
            if (int ret = rc_place_server(w, g, i, &srv, &id); ret != 0) return ret;
            if (state_of(srv, lost, &st) != 0) {
                RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(RC_ERROR_SHM));
                return RC_ERROR_SHM;
            }
            if (st != 1) continue;
            int ex = rc_place_exclude(&w, g, id, false);
            // Occupied by another exclusive group: the candidate stays open and is tried again at
            // its next rank.
            if (ex == 1) continue;
            if (ex != 0) return ex;
            // The place is counted and the candidate closed whichever server won. Survivors that
            // count only their own wins would reach different placements from the same list.
            if (is_local(srv)) take(w, g, from[g], false);
            cand[g] = 0;
        }
    if (int ret = remark(); ret != 0) return ret;
    for (size_t g = 0; g < n; ++g) {
        // Groups of exclusive 1 that found no free server get a second pass, which takes the first
        // online server in their policy even if it is occupied. The counter is raised directly
        // because rc_place_exclude() would refuse without force. Groups of exclusive 2 get no such
        // pass.
        if (cand[g] == 0 || w.info[g].exclusive != 1) continue;
        for (int i = 0; i < static_cast<int>(w.policy[g].size()); ++i) {
            std::string srv;
            int id = 0, st = 0;
            if (int ret = rc_place_server(w, g, i, &srv, &id); ret != 0) return ret;
            if (state_of(srv, lost, &st) != 0) return RC_ERROR_SHM;
            if (st != 1) continue;
            ++w.en[size_t(id)];
            if (is_local(srv)) take(w, g, from[g], true);
            cand[g] = 0;
            break;
        }
    }
    if (int ret = remark(); ret != 0) return ret;
    for (size_t g = 0; g < n; ++g) {
        if (cand[g] == 0) continue;
        const char* name = w.grp[g].c_str();
        RCTR(4, " + %s [-]", name);
        char cur[256] = "";
        // The list was taken at the beginning, so the published marker is read afresh. If it now
        // names an online server, overwriting it with "..." would hide a running group. A failed
        // read does not prevent the marking.
        if (int ret = shmrm_getgrpsv(name, cur); ret != 0) {
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", name, static_cast<unsigned>(ret));
        } else {
            int st = 0;
            const std::string c(cur);
            if (!c.empty() && c != "..." && c != "???" && state_of(c, lost, &st) == 0 && st == 1) {
                RCTR(4, "not set [%s] grpsrv [%s(ONLINE)] to [%s]", name, cur, "...");
                continue;
            }
        }
        set_marker(w, g, "...");
    }
    return 0;
}

// Lost communication with a live peer: nothing may be failed over (it may still run).
int commerr() {
    int ret = rc_gmint_check_commerr();
    // Only this code blocks the failover; any other failure of the check itself is traced and
    // treated as no obstacle.
    if (ret == RC_ERROR_COMM) {
        RCTR(1, "cannot comm with some servers.");
        RCEVT(rc_ev::live_server_unreachable);
        return RC_ERROR_COMM;
    }
    if (ret != 0) RCTR(1, "rc_gmint_check_commerr() failed(%d). ignore.", ret);
    return 0;
}

int srv_failover() {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    if (int ret = commerr(); ret != 0) return ret;
    // If this node is itself recorded as down, its view of the others cannot justify taking over
    // their groups. An unreadable state does not stop the failover.
    int self = 0;
    if (int ret = shmnm_getnodestat(rc_localsrvname, &self); ret != 0) {
        RCTR(1, "shmnm_getnodestat(local) failed(%#x). ignore.", static_cast<unsigned>(ret));
    } else if (self == 2) {
        RCTR(1, "cannot comm with localhost.");
        RCEVT(rc_ev::live_server_unreachable);
        return RC_ERROR_COMM;
    }
    RcPlace w;
    if (int ret = rc_place_collect(&w, true); ret != 0) return ret;
    return place(w, "");
}

// The ping wait ends when the server stops answering, when this daemon ends, or after the
// heartbeat time-out (times the current ratio): a server that never went down must not
// hold its slot for ever.
int ping_limit() {
    int hbto = 0, hbint = 0, hbdown = 0, ratio = 1, rtime = 0;
    if (shmnm_gethbinfo(&hbto, &hbint, &hbdown) != 0) hbto = 0;
    if (shmcm_getratio(&ratio, &rtime) != 0 || ratio < 1) ratio = 1;
    // The time-out is in milliseconds and the division comes first: 2500 with ratio 3 gives 2 * 3
    // = 6 seconds. An unreadable time-out counts as 0, and the lower bound then gives 1.
    return std::max(1, hbto / 1000 * ratio);
}

}  // namespace

int rc_grpmgr_srv_failover(void) {
    RCTR(4, "groups are failovering...");
    int ret = srv_failover();
    // Raised for every result, including a refusal before any group was looked at.
    enterevt_svfo_end(rc_localsrvname);
    return ret;
}

void* rc_grpmgr_srv_fast_hbtimeout(void* tharg) {
    // The argument is a heap string owned by this thread; it is copied before being freed, and
    // only the copy is used afterwards.
    const std::string lost(static_cast<char*>(tharg));
    std::free(tharg);
    RCTR(4, "rc_grpmgr_srv_fast_hbtimeout() start");
    // Clamps the loops over the table: a maxnode of 40 gives 32, and a negative one gives 0, which
    // finds no slot and cancels.
    const int slots = std::min(std::max(g_envblk_ex.maxnode, 0), 32);
    // Takes the mutex itself, so it must not be called with the lock held; std::mutex is not
    // recursive.
    auto trace_list = [&] {
        RCTR(4, "running fast_hbto_api list");
        std::lock_guard<std::mutex> lock(gapimtx_iofencing);
        for (int i = 0; i < slots; ++i)
            if (g_fasthbtoapi.excludesvrname[i][0] != '\0')
                RCTR(4, "g_fasthbtoapi.excludesvrname[%d]:%s", i, g_fasthbtoapi.excludesvrname[i]);
    };
    int ret = 0;
    int slot = -1;
    if (int r = shmnm_setnodestat(lost.c_str(), 2); r != 0) {
        RCTR(1, "shmnm_setnodestat() failed(%#x).", static_cast<unsigned>(r));
        ret = RC_ERROR_SHM;
    } else {
        trace_list();
        {
            std::lock_guard<std::mutex> lock(gapimtx_iofencing);
            // The entry in the table is what permits the failover. If the name is gone by now, the
            // work is cancelled and ret stays 0.
            for (int i = 0; i < slots && slot < 0; ++i)
                if (lost == g_fasthbtoapi.excludesvrname[i]) slot = i;
        }
        if (slot < 0) {
            RCTR(4, "rc_grpmgr_srv_fast_hbtimeout() cancel");
        } else if (!rc_grpmgr_ready()) {
            ret = RC_ERROR_BOOTWAIT;
        } else if ((ret = commerr()) == 0) {
            RcPlace w;
            ret = rc_place_collect(&w, false);
            if (ret == 0) ret = place(w, lost);
        }
    }
    // The wait is reached on every path, including cancel and error, and its outcome is only
    // traced: ret keeps the result of the failover. The mutex is not held here, so other users of
    // the table are not blocked for up to the whole limit.
    const int limit = ping_limit();
    const time_t began = time(nullptr);
    int pr = rc_gmint_checksrv_byping(lost.c_str(), limit);
    RCTR(4, "rc_gmint_checksrv_byping(pingsvrname=%s) executed(ret=%d).", lost.c_str(), pr);
    // The wait gives up with an error once the limit has passed and the server still answers.
    if (pr != 0 && rc_srv_end == 0 && limit > 0 && time(nullptr) - began >= limit)
        RCTR(2, "ping wait for %s ended after %d sec.", lost.c_str(), limit);
    enterevt_svfo_end(rc_localsrvname);
    // The slot is freed only after the ping wait, so the server stays listed until then. A
    // cancelled run found no slot and clears nothing.
    if (slot >= 0) {
        std::lock_guard<std::mutex> lock(gapimtx_iofencing);
        std::memset(g_fasthbtoapi.excludesvrname[slot], 0,
                    sizeof g_fasthbtoapi.excludesvrname[slot]);
    }
    trace_list();
    RCTR(4, "rc_grpmgr_srv_fast_hbtimeout() end");
    return reinterpret_cast<void*>(static_cast<intptr_t>(ret));
}
