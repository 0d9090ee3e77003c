// Placement at cluster start. Every server runs the same rounds on the same markers and
// node states, so all reach the same decision without voting: each starts only what falls
// to itself and publishes the marker; what falls to another server is only noted here.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gmint.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "shmrm.h"

namespace {

bool is_local(const std::string& s) {
    return s == rc_localsrvname;
}

// Changes the working list and the shared segment together. Where a group falls to another server,
// code writes `w.mark` alone and leaves publishing to that server.
void set_marker(RcPlace& w, size_t g, const char* marker) {
    w.mark[g] = marker;
    rc_gmint_setgrpsrv_kick(w.grp[g].c_str(), marker);
}

// A group that a lost server not known to be off may run stays down: started here too it
// would run on two servers. Its marker names the server it would have started on, so no
// later round starts it either.
bool held(const RcPlace& w, size_t g) {
    for (const std::string& lost : w.unfenced) {
        int id = -1;
        // A lost server without a known id cannot be looked up in the policy and is passed over,
        // as is one that the policy does not list.
        if (rc_gmint_chgsrvid(lost.c_str(), &id) != 0) continue;
        const std::vector<int32_t>& p = w.policy[g];
        if (std::find(p.begin(), p.end(), id) == p.end()) continue;
        // One lost server that may still run the group is enough to hold it, whatever the others
        // say.
        if (!rc_gmint_srv_forcestop_lets_start(lost.c_str(), w.grp[g].c_str())) return true;
    }
    return false;
}

void kick_here(RcPlace& w, size_t g) {
    // The marker is noted before the hold is tested, so a held group counts as placed in the
    // rounds that follow.
    w.mark[g] = rc_localsrvname;
    if (held(w, g)) return;
    rc_gmint_strtgrpmine_kick(w.grp[g].c_str(), 1, 0, 1);
}

// A refused autonomic check: the group's force-start setting decides. `texts` 0 gives
// the start texts, 1 the failback texts.
bool forced(const std::string& g, bool failback) {
    // Only an explicit 1 forces the start; an unreadable setting (-1) refuses just as 0 does and
    // differs only in the trace.
    const int f = rc_place_forcestart(g.c_str());
    if (f == 1) {
        if (failback)
            RCTR(4, "failback %s to %s forcibly.", g.c_str(), rc_localsrvname);
        else
            RCTR(4, "start %s on %s forcibly.", g.c_str(), rc_localsrvname);
        return true;
    }
    if (failback)
        RCTR(4, "can not failback %s to %s.", g.c_str(), rc_localsrvname);
    else if (f == 0)
        RCTR(4, "do not start %s forcibly.", g.c_str());
    else
        RCTR(4, "do not start %s.", g.c_str());
    return false;
}

// The autonomic check for this server: true when the group may run here.
bool anm_allows(const std::string& g, bool failback) {
    // Without the list there is no autonomic choice to contradict, so the group is allowed.
    if (!rc_anm_list_present()) return true;
    int fo = 0;
    if (int ret = rc_gmint_checkgrp_anm(g.c_str(), rc_localsrvname, 1, 0, &fo); ret != 0) {
        RCTR(1, "rc_gmint_checkgrp_anm() failed(%#x).", static_cast<unsigned>(ret));
        return forced(g, failback);
    }
    return true;
}

// Starts a group that falls to this server at its rank (negotiation rounds 6, 7).
void start_here(RcPlace& w, size_t g) {
    const std::string& name = w.grp[g];
    // Only an autonomic group without exclusion is placed by the autonomic choice. All others
    // start here because their rank led to this server.
    if (w.info[g].failover != 100 || w.info[g].exclusive != 0) {
        kick_here(w, g);
        return;
    }
    if (!rc_anm_list_present()) {
        RCTR(4, "g_autonomiclist is NULL, autonomic failover is disabled.");
        kick_here(w, g);
        return;
    }
    char srv[256] = "";
    // The choice may differ from the rank that led here, so this server may end up starting the
    // group on another one.
    int ret = rc_gmint_getstrtnode_anm(&w.info[g], static_cast<int>(w.policy[g].size()), srv);
    if (ret == 0 && is_local(srv)) {
        kick_here(w, g);
    } else if (ret == 0) {
        RCTR(4, " + %s (%s)", name.c_str(), srv);
        if (!held(w, g)) rc_gmint_strtgrpother_kick(srv, name.c_str(), 1);
        // The note is made even when the group is held, so that no later round places it a second
        // time.
        w.mark[g] = srv;
    } else {
        RCTR(1, "rc_gmint_getstrtnode_anm() failed(%#x)", static_cast<unsigned>(ret));
        if (forced(name, false))
            kick_here(w, g);
        else
            set_marker(w, g, "...");
    }
}

// Round 4: groups whose marker already names this server (handed over by a peer).
void handed_here(RcPlace& w, size_t g) {
    const std::string& name = w.grp[g];
    bool go = true;
    // Only the trace sets this case apart: `go` stays true, the same answer anm_allows gives
    // without a list.
    if (w.info[g].failover == 100 && !rc_anm_list_present()) {
        RCTR(4, "g_autonomiclist is NULL, autonomic failover is disabled.");
    } else if (w.info[g].failover == 100) {
        go = anm_allows(name, false);
    } else {
        RCTR(4, " + %s [%s]", name.c_str(), rc_localsrvname);
    }
    if (!go) {
        set_marker(w, g, "...");
        return;
    }
    RCTR(4, " + %s", name.c_str());
    // The marker goes out before the start and also for a held group, so the peers see the group
    // as taken.
    set_marker(w, g, rc_localsrvname);
    if (!held(w, g)) rc_gmint_strtgrpmine(name.c_str(), 1, 0, 1, nullptr, 1, 0);
}

// Where the group's current server stands in its policy: its rank, or past every entry
// for a server outside the policy, so a policy server always outranks it.
int rank_of(const RcPlace& w, size_t g, const std::string& srv, int* rank) {
    *rank = static_cast<int>(w.policy[g].size());
    // With policy ids {2, 0, 1}, the server with id 0 has rank 1, and a server outside the policy
    // has rank 3.
    for (size_t k = 0; k < w.policy[g].size(); ++k) {
        char name[256] = "";
        if (int ret = rc_gmint_chgsrvname(w.policy[g][k], name); ret != 0) return ret;
        if (srv == name) {
            *rank = static_cast<int>(k);
            break;
        }
    }
    return 0;
}

int counter_of(const RcPlace& w, size_t g, const std::string& srv, int* id) {
    *id = -1;
    // A server outside the policy leaves -1, and the caller then has no counter to release.
    for (size_t k = 0; k < w.policy[g].size(); ++k) {
        char name[256] = "";
        if (int ret = rc_gmint_chgsrvname(w.policy[g][k], name); ret != 0) return ret;
        if (srv == name) *id = w.policy[g][k];
    }
    return 0;
}

// Rounds 9 to 13: failback of groups without destination and of groups running on a
// lower-priority server. Returns 1 when an exclusive transfer asks to evaluate again.
int failback_round(RcPlace& w) {
    const size_t n = w.grp.size();
    // Each evaluation begins from scratch, as an exclusive transfer may have freed a server that
    // was refused before.
    std::fill(w.done.begin(), w.done.end(), 0);
    for (size_t g = 0; g < n; ++g) {
        const std::string& m = w.mark[g];
        bool candidate = false;
        if (m == "...") {
            candidate = true;
        } else if (!m.empty() && m != "???" && !is_local(m)) {
            int st = 0;
            // A group marked with a server that is not up, or whose state cannot be read, is left
            // out. So is a group on this server.
            if (rc_place_nodestat(m, &st) == 0) candidate = st == 1;
        }
        if (!candidate || w.info[g].failback != 1) w.done[g] = 1;
    }
    // Ranks form the outer loop, so every group is offered its first choice before any gets its
    // second. This pass places the groups without destination.
    for (int i = 0; i < w.nsrv; ++i)
        for (size_t g = 0; g < n; ++g) {
            if (w.done[g] != 0 || w.mark[g] != "..." || w.policy[g].size() <= size_t(i)) continue;
            std::string srv;
            int id = 0, st = 0;
            if (int ret = rc_place_server(w, g, i, &srv, &id); ret != 0) return ret;
            if (int ret = rc_place_nodestat(srv, &st); ret != 0) return ret;
            if (st != 1) continue;
            int ex = rc_place_exclude(&w, g, id, false);
            if (ex == 1) continue;
            if (ex != 0) return ex;
            // If the autonomic check refuses, the group is not started but still noted as placed,
            // so no lower rank is tried in this evaluation.
            if (is_local(srv) && (w.info[g].failover != 100 || anm_allows(w.grp[g], true)))
                kick_here(w, g);
            w.mark[g] = srv;
            w.done[g] = 1;
        }
    // This pass looks at groups that already run elsewhere and moves them only to a server that
    // ranks higher.
    for (int i = 0; i < w.nsrv; ++i)
        for (size_t g = 0; g < n; ++g) {
            const std::string cur = w.mark[g];
            if (w.done[g] != 0 || cur.empty() || cur == "..." || cur == "???" ||
                w.policy[g].size() <= size_t(i))
                continue;
            std::string srv;
            int id = 0, st = 0, k = 0;
            if (int ret = rc_place_server(w, g, i, &srv, &id); ret != 0) return ret;
            if (int ret = rc_place_nodestat(srv, &st); ret != 0) return ret;
            if (st != 1) continue;
            if (int ret = rank_of(w, g, cur, &k); ret != 0) return ret;
            // With policy A, B, C and the group on C, k is 2, so A and then B may take it. On A, k
            // is 0 and nothing outranks it.
            if (i >= k) continue;
            bool restart = false;
            const int exclusive = static_cast<int>(w.info[g].exclusive);
            if (exclusive == 1 || exclusive == 2) {
                std::vector<int>& c = exclusive == 1 ? w.en : w.eh;
                // A claimed target is skipped and the next rank tried; no counter has changed at
                // this point.
                if (c[size_t(id)] != 0) continue;
                int from = -1;
                if (int ret = counter_of(w, g, cur, &from); ret != 0) return ret;
                // The claim moves with the group: from B to A, the counter of B goes from 1 to 0
                // and that of A from 0 to 1. The test for a positive value keeps it from going
                // below 0.
                if (from >= 0 && c[size_t(from)] > 0) --c[size_t(from)];
                ++c[size_t(id)];
                restart = true;
            } else if (exclusive != 0) {
                RCTR(1, "exclusive invalid(%d).", exclusive);
                return RC_ERROR_OTHER;
            }
            if (is_local(srv)) {
                bool go = true;
                if (w.info[g].failover == 100)
                    go = anm_allows(w.grp[g], true);
                else if (w.info[g].failover == 201)
                    go = rc_gmint_checkgrp_site(w.grp[g].c_str(), cur.c_str()) == 0;
                // The destination pulls the group, so only the server that gains it acts; the
                // others just note the new marker.
                if (go) rc_gmint_movegrpmine_kick(w.grp[g].c_str(), 5);
            }
            w.mark[g] = srv;
            w.done[g] = 1;
            // B is now free, and an exclusive group that was refused there may fit, so the whole
            // evaluation is repeated.
            if (restart) return 1;
        }
    // Last pass: groups with exclusion 1 that still have no destination take the first server that
    // is up, whatever its counter says. Groups with exclusion 2 stay without one.
    for (int i = 0; i < w.nsrv; ++i)
        for (size_t g = 0; g < n; ++g) {
            if (w.done[g] != 0 || w.info[g].exclusive != 1 || w.mark[g] != "..." ||
                w.policy[g].size() <= size_t(i))
                continue;
            std::string srv;
            int id = 0, st = 0;
            if (int ret = rc_place_server(w, g, i, &srv, &id); ret != 0) return ret;
            if (int ret = rc_place_nodestat(srv, &st); ret != 0) return ret;
            if (st != 1) continue;
            // The counter is raised directly, since a conflict is accepted here and asking
            // rc_place_exclude could refuse the server.
            ++w.en[size_t(id)];
            if (is_local(srv)) {
                if (w.info[g].failover != 100) {
                    RCTR(4, " failback %s to %s.", w.grp[g].c_str(), srv.c_str());
                    kick_here(w, g);
                } else if (anm_allows(w.grp[g], true)) {
                    kick_here(w, g);
                }
            }
            w.mark[g] = srv;
            w.done[g] = 1;
        }
    return 0;
}

// Round 14: groups configured to start even where their placement failed.
void force_start(RcPlace& w) {
    RCTR(4, "*** forcestart groups are starting...");
    const size_t n = w.grp.size();
    std::fill(w.done.begin(), w.done.end(), 0);
    for (size_t g = 0; g < n; ++g) {
        const MOX_GRP_INFO& in = w.info[g];
        const char* name = w.grp[g].c_str();
        if (w.mark[g].empty())
            RCTR(4, " > offline grp [%s(st:%u,fst:%u)]", name, in.start, in.forcestart);
        else if (w.mark[g] == "...")
            RCTR(4, " > nodest grp  [%s(st:%u,fst:%u)]", name, in.start, in.forcestart);
        else {
            w.done[g] = 1;
            continue;
        }
        // Both settings must be 1; a group that is not meant to start at all is not forced either.
        if (in.start != 1 || in.forcestart != 1) {
            w.done[g] = 1;
            continue;
        }
        RCTR(4, "force start [%s]", name);
        // High exclusion holds even for a forced start: a group that fails this check is dropped.
        if (in.exclusive == 2 && rc_gmint_checkgrp_exc(name) != 0) {
            RCTR(4, "cannot start(exclusive high) [%s]", name);
            w.done[g] = 1;
        }
    }
    // The checks above all ran before any start, so they cannot see each other's groups. This flag
    // lets only one high-exclusive group through: if two passed, the first is kicked and the
    // second stays down.
    bool exhigh = false;
    for (int i = 0; i < w.nsrv; ++i)
        for (size_t g = 0; g < n; ++g) {
            if (w.done[g] != 0 || w.policy[g].size() <= size_t(i)) continue;
            std::string srv;
            int id = 0;
            // A policy entry that cannot be resolved is skipped rather than ending the round, and
            // only entries naming this server matter.
            if (rc_place_server(w, g, i, &srv, &id) != 0 || !is_local(srv)) continue;
            // Set before the tests below, so a refusal is final for this round.
            w.done[g] = 1;
            const bool high = w.info[g].exclusive == 2;
            if (high && exhigh) continue;
            if (w.info[g].failover == 100 && !anm_allows(w.grp[g], false)) continue;
            if (high) exhigh = true;
            kick_here(w, g);
        }
}

}  // namespace

int rc_grpmgr_srv_nego(const std::vector<std::string>& unfenced) {
    RCTR(4, "groups are starting...");
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    RcPlace w;
    if (int ret = rc_place_collect(&w, false); ret != 0) return ret;
    w.unfenced = unfenced;
    const size_t n = w.grp.size();
    for (size_t g = 0; g < n; ++g) {
        if (w.mark[g] == "???") continue;
        if (is_local(w.mark[g]) && rc_thinfo_get(w.grp[g].c_str()) == nullptr) {
            RCTR(8, "%s is activating because recieved request from other server.",
                 w.grp[g].c_str());
            continue;
        }
        w.done[g] = 1;
    }
    // Handed groups come first, because a peer has already decided that they belong here.
    for (size_t g = 0; g < n; ++g)
        if (w.done[g] == 0 && is_local(w.mark[g])) {
            handed_here(w, g);
            w.done[g] = 1;
        }
    // Groups not set to start get an empty marker, which reads as offline. force_start passes over
    // them too, as it also requires `start` to be 1.
    for (size_t g = 0; g < n; ++g)
        if (w.done[g] == 0 && w.info[g].start != 1) {
            RCTR(4, "rc_setgrpsrv(%s,)", w.grp[g].c_str());
            set_marker(w, g, "");
            w.done[g] = 1;
        }
    // The first pass respects exclusion. The second asks again with `force`, for groups with
    // exclusion 1 only. Say two such groups list A and B, and B is down: the first takes A, and
    // the second finds no place until the second pass.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < w.nsrv; ++i)
            for (size_t g = 0; g < n; ++g) {
                if (w.done[g] != 0 || w.policy[g].size() <= size_t(i)) continue;
                if (pass == 1 && w.info[g].exclusive != 1) continue;
                std::string srv;
                int id = 0, st = 0;
                if (int ret = rc_place_server(w, g, i, &srv, &id); ret != 0) return ret;
                if (int ret = rc_place_nodestat(srv, &st); ret != 0) return ret;
                // A server that is not up is skipped before its counter is touched, so it never
                // holds a claim.
                if (st != 1) continue;
                int ex = rc_place_exclude(&w, g, id, pass == 1);
                if (ex == 1) continue;
                if (ex != 0) return ex;
                if (is_local(srv))
                    start_here(w, g);
                else
                    w.mark[g] = srv;
                w.done[g] = 1;
            }
    // Whatever found no server is published as "...", so no group leaves these rounds with an
    // undecided marker.
    for (size_t g = 0; g < n; ++g)
        if (w.done[g] == 0) {
            RCTR(4, "rc_gmint_setgrpsrv(%s,%s)", w.grp[g].c_str(), "...");
            set_marker(w, g, "...");
            w.done[g] = 1;
        }
    // Each restart moves a group to a strictly higher priority, so this ends.
    for (;;) {
        int ret = failback_round(w);
        if (ret == 1) continue;
        if (ret != 0) return ret;
        break;
    }
    // Comes last because it looks only at groups that all the earlier rounds left offline or
    // without destination.
    if (w.forcestart) force_start(w);
    return 0;
}

int rc_grpmgr_srv_resume(void) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    // Works through groups in order and stops at the first read error; instructions already given
    // stay in force.
    for (const std::string& g : groups) {
        std::vector<std::string> rscs;
        if (int ret = rc_enum_rsc_names(g.c_str(), &rscs); ret != 0) return ret;
        for (const std::string& r : rscs) {
            int stat = 0;
            if (int ret = shmrm_getrscstat(nullptr, nullptr, r.c_str(), &stat); ret != 0) {
                RCTR(1, "shmrm_getrscstat() failed(%#x).", static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
            // Only resources that are online get the instruction, which is the same word that
            // kStart carries in monitor control.
            if (stat == MOX_STATUS_ONLINE) rc_gmint_setmoninstruct_of_rsc(r.c_str(), 0x10);
        }
        int gstat = 0;
        if (int ret = shmrm_getgrpstat(g.c_str(), &gstat); ret != 0) {
            RCTR(1, "shmrm_getgrpstat() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
    }
    return 0;
}
