// The node-map watcher: the server map, and the thread that reacts to the node manager's
// map changes. On the first map it takes the group state over from the peers, ends the
// boot wait and announces this server's normal start.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apicl.h"
#include "cs_text.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmint_api.h"
#include "grpmgr.h"
#include "moxipc.h"
#include "moxreg.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

RC_SRVMAP* rc_srv_map = nullptr;

int rc_alloc_srvmap(RC_SRVMAP** map) {
    *map = nullptr;
    std::vector<std::string> names;
    int ret = rc_enum_names("/root/server", &names);
    if (ret != 0 && ret != 4) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", static_cast<unsigned>(ret));
        return -1;
    }
    auto* m = static_cast<RC_SRVMAP*>(std::calloc(1, sizeof(RC_SRVMAP)));
    if (m == nullptr) {
        RCTR(1, "malloc(%d) failed(%d).", static_cast<int>(sizeof(RC_SRVMAP)), errno);
        return -1;
    }
    m->num = static_cast<int>(names.size());
    m->stats = new (std::nothrow) RC_SRVMAP_ENTRY[names.size() > 0 ? names.size() : 1]();
    if (m->stats == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", static_cast<int>(names.size() * sizeof(RC_SRVMAP_ENTRY)),
             ENOMEM);
        std::free(m);
        return -1;
    }
    for (const std::string& n : names) {
        int id = -1;
        if (rc_gmint_chgsrvid(n.c_str(), &id) != 0 || id < 0 || id >= m->num) {
            RCTR(1, "rc_gmint_chgsrvid(%s) failed(%d).", n.c_str(), id);
            rc_free_srvmap(m);
            return -1;
        }
        cs::copy_field(m->stats[id].srvname, n.c_str());
    }
    *map = m;
    return 0;
}

int rc_free_srvmap(RC_SRVMAP* map) {
    if (map != nullptr) {
        delete[] map->stats;
        std::free(map);
    }
    return 0;
}

namespace {

std::string map_line(const char* head) {
    std::string line = head;
    for (int i = 0; i < rc_srv_map->num; ++i) {
        int s = rc_srv_map->stats[i].srvstat;
        if (s == MOX_STATUS_ONLINE)
            line += "o,";
        else if (s == MOX_STATUS_OFFLINE)
            line += "x,";
        else
            line += "?(" + std::to_string(s) + "),";
    }
    return line + ")";
}

int int_setting(const char* key) {
    int v = 0;
    if (int ret = rc_get_int(key, &v); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", key, static_cast<unsigned>(ret));
        return 0;
    }
    return v;
}

// Started side threads, joined when the watcher ends.
struct SideThreads {
    pthread_t sub{};
    pthread_t rscdata{};
    bool sub_started = false;
    bool rscdata_started = false;
};

bool start_side(void* (*fn)(void*), pthread_t* th) {
    pthread_attr_t attr;
    if (int ret = pthread_attr_init(&attr); ret != 0) {
        RCTR(1, "pthread_attr_init() failed(%d).", ret);
        return false;
    }
    int ret = rc_pthread_create(th, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        RCTR(1, "rc_pthread_create() failed(%d).", ret);
        return false;
    }
    return true;
}

void halt_counter_reset() {
    if (rc_settings()->halt_max == 0) return;
    if (rc_resume != 0) {
        int pending = 0;
        int failure = 0;
        if (int ret = rc_gmint_checkrsc_stat(&pending, &failure); ret != 0) {
            RCTR(1, "rc_gmint_checkrsc_stat() failed(%#x). ignore.", static_cast<unsigned>(ret));
        } else if (failure != 0) {
            RCTR(4, "reg reset thread is not created.");
            return;
        }
    }
    const int32_t zero = 0;  // the cleared halt count
    if (int ret = reg_reset("rc", rc_settings()->halt_fname, REG_KIND_INT, sizeof zero, &zero,
                            rc_settings()->halt_rest);
        ret != 0)
        RCTR(1, "reg_reset() failed(%#x).", static_cast<unsigned>(ret));
    else
        RCTR(4, "reg reset thread is created.");
}

// Waits until every live peer's daemon has also passed its first node map.
void bootwait_sync() {
    RCTR(4, "bwflag synchronizing...");
    for (int i = 0; i < rc_srv_map->num; ++i) {
        const char* name = rc_srv_map->stats[i].srvname;
        bool decided = false;
        for (int t = 0; t < 50 && !decided && rc_srv_end == 0; ++t) {
            int stat = 0;
            if (int ret = shmnm_getnodestat(name, &stat); ret != 0) {
                RCTR(2, "shmnm_getnodestat(%s) failed(%#x), ignore.", name,
                     static_cast<unsigned>(ret));
                continue;
            }
            if (stat != MOX_STATUS_ONLINE) {
                RCTR(4, " offline: %s", name);
                decided = true;
                break;
            }
            int bw = 0;
            if (int ret = rc_gmint_getbwflg(name, &bw); ret != 0) {
                if (ret == 0x1000009 || ret == 0x1000011)
                    RCTR(16, "rc_gmint_getbwflg(%s) failed(%#x), ignore.", name,
                         static_cast<unsigned>(ret));
                else
                    RCTR(2, "rc_gmint_getbwflg(%s) failed(%#x), ignore.", name,
                         static_cast<unsigned>(ret));
                continue;
            }
            if (bw != 0) {
                RCTR(4, " sync: %s", name);
                decided = true;
                break;
            }
            rc_sleep_ms(100);
        }
        if (!decided) RCTR(4, " not sync: %s", name);
    }
    RCTR(4, "bwflag synchronized");
}

// Servers the node manager showed online while this server waited for its first node map.
// One that is offline in that map went down during the boot wait: it may still run its
// groups (cut off before it ever saw this server), and nothing else stops it before the
// negotiation starts them here.
void note_online(std::vector<char>* seen) {
    for (int i = 0; i < rc_srv_map->num; ++i) {
        int stat = 0;
        if ((*seen)[i] == 0 && shmnm_getnodestat(rc_srv_map->stats[i].srvname, &stat) == 0 &&
            stat == MOX_STATUS_ONLINE) {
            (*seen)[i] = 1;
            RCTR(4, "%s is online in the boot wait.", rc_srv_map->stats[i].srvname);
        }
    }
}

// A server online in the map just taken that is down by the time the groups are placed:
// the synchronisations after a first map, or the forced stops of the servers lost in a
// later one, can take seconds, and the placement reads the node states live, so it would
// start that server's groups here while it may still run them. So would one down in the
// map that has been online since and is down again: it may have taken groups meanwhile.
// Each forced stop can take as long again, so the states are read afresh after it until
// none is found. The map entries stay as taken, so the next map fails these over as any
// lost server.
void force_off_lost_since_map(const char* when, std::vector<std::string>* unfenced = nullptr) {
    std::vector<int> forced(static_cast<size_t>(rc_srv_map->num), -1);
    for (bool again = true; again && rc_srv_end == 0;) {
        again = false;
        for (int i = 0; i < rc_srv_map->num; ++i) {
            const RC_SRVMAP_ENTRY& e = rc_srv_map->stats[i];
            int stat = 0;
            int life = 0;
            if (std::strcmp(e.srvname, rc_localsrvname) == 0 ||
                shmnm_getnodelife(e.srvname, &stat, &life) != 0 || stat != MOX_STATUS_OFFLINE ||
                forced[static_cast<size_t>(i)] == life)
                continue;
            if (e.srvstat == MOX_STATUS_ONLINE)
                RCTR(4, "%s went down %s: forced stop.", e.srvname, when);
            else if (life != e.life)
                RCTR(4, "%s was online again and went down %s: forced stop.", e.srvname, when);
            else
                continue;
            forced[static_cast<size_t>(i)] = life;
            if (rc_gmint_srv_forcestop_unseen_groups(e.srvname) != 0 && unfenced != nullptr)
                unfenced->push_back(e.srvname);
            again = true;
        }
    }
}

// Reads the entry's status and life from the node manager into the map.
int take_state(RC_SRVMAP_ENTRY* e) {
    int stat = 0;
    int life = 0;
    if (int ret = shmnm_getnodelife(e->srvname, &stat, &life); ret != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    e->srvstat = stat;
    e->life = life;
    return 0;
}

constexpr const char* kAfterFirstMap = "after the first node map";

// 0 when the map was taken, 1 when it is left for a later one, -1 on failure.
int first_map(int* down, SideThreads* side, const std::vector<char>& seen) {
    *down = 0;
    std::vector<std::string> unfenced;
    bool here_online = false;
    for (int i = 0; i < rc_srv_map->num; ++i) {
        if (take_state(&rc_srv_map->stats[i]) != 0) return -1;
        if (std::strcmp(rc_srv_map->stats[i].srvname, rc_localsrvname) == 0)
            here_online = rc_srv_map->stats[i].srvstat == MOX_STATUS_ONLINE;
    }
    // A map without this server online places every group nowhere, and the servers that
    // join later take that over: only the map the node manager posts once it has seen this
    // server online decides.
    if (!here_online) {
        RCTR(1, "%s", map_line("nodemap is not decided, this server is not online (").c_str());
        return 1;
    }
    RCTR(4, "%s", map_line("nodemap was decided (").c_str());
    for (int i = 0; i < rc_srv_map->num; ++i) {
        const char* name = rc_srv_map->stats[i].srvname;
        if (rc_srv_map->stats[i].srvstat != MOX_STATUS_OFFLINE) {
            // A mark left by a failed forced stop before this start no longer stands, nor
            // one of a forced stop in this server's boot wait of a peer that is back.
            if (rc_srv_map->stats[i].srvstat == MOX_STATUS_ONLINE)
                rc_gmint_fstop_marks_end(&rc_srv_map->stats[i]);
            rc_gmint_fstop_seen_again(name);
            continue;
        }
        enterevt_down_svdn(name);
        enterevt_svfo_strt(rc_localsrvname);
        ++*down;
        if (seen[i] != 0 && std::strcmp(name, rc_localsrvname) != 0) {
            RCTR(4, "%s was online during the boot wait and is down now: forced stop.", name);
            if (rc_gmint_srv_forcestop_unseen_groups(name) != 0) unfenced.emplace_back(name);
        }
    }
    struct {
        int (*fn)();
        const char* name;
    } syncs[] = {{rc_gmint_grpshmsyncC, "rc_gmint_grpshmsyncC"},
                 {rc_gmint_grpshmsyncC2, "rc_gmint_grpshmsyncC2"},
                 {rc_gmint_grpshmsyncC3, "rc_gmint_grpshmsyncC3"},
                 {rc_gmint_osmshmsyncC, "rc_gmint_osmshmsyncC"}};
    for (const auto& s : syncs)
        if (int ret = s.fn(); ret != 0) {
            RCTR(1, "%s() failed(%#x).", s.name, static_cast<unsigned>(ret));
            return -1;
        }
    if (int ret = rc_make_grpprevsrvlist(); ret != 0) {
        RCTR(1, "rc_make_grpprevsrvlist() failed(%#x).", static_cast<unsigned>(ret));
        return -1;
    }
    rc_print_srvtime();
    rc_bootwait_end = 1;
    halt_counter_reset();
    if (int_setting("/root/rc/checkgroup/flag") != 0) {
        if (start_side(rc_sub, &side->sub)) {
            side->sub_started = true;
            RCTR(4, "group check thread is created.");
        }
    } else {
        RCTR(4, "group check thread is not created.");
    }
    if (g_srause == 1 && start_side(rc_get_rsc_data, &side->rscdata)) {
        side->rscdata_started = true;
        RCTR(4, "rsc data thread is created.");
    }
    enterevt_normalstrt(rc_localsrvname);
    if (rc_resume != 0) {
        force_off_lost_since_map(kAfterFirstMap);
        if (rc_grpmgr_srv_resume() != 0) RCTR(1, "rc_grpmgr_srv_resume() failed. ignore.");
    } else {
        bootwait_sync();
        force_off_lost_since_map(kAfterFirstMap, &unfenced);
        if (rc_grpmgr_srv_nego(unfenced) != 0) RCTR(1, "rc_grpmgr_srv_nego() failed. ignore.");
    }
    for (int i = 0; i < *down; ++i) enterevt_svfo_end(rc_localsrvname);
    return 0;
}

// The configured own-node-down action; a mode no end path accepts counts as none.
int ownnodedown_action() {
    static const char* key = "/root/rc/ownnodedown/action";
    int v = int_setting(key);
    if ((v >= 0 && v <= 3) || (v >= 8 && v <= 15)) return v;
    RCTR(1, "%s invalid(%d).", key, v);
    return 0;
}

void lost_server(RC_SRVMAP_ENTRY& e) {
    rc_gmint_srv_forcestop(e.srvname, nullptr);
    RCTR(4, ">> discon(%s)", e.srvname);
    if (int ret = apicl_srvdiscon(e.srvname, 1); ret != 0)
        RCTR(1, "apicl_srvdiscon(%s) failed(%#x). ignore.", e.srvname, static_cast<unsigned>(ret));
    RCTR(4, "<< discon(%s)", e.srvname);
    if (int ret = rc_grpmove_recover(e.srvname); ret != 0)
        RCTR(1, "rc_grpmove_recover(%s) failed(%#x). ignore.", e.srvname,
             static_cast<unsigned>(ret));
    e.foflag = 1;
}

// 0 to keep watching, 1 when this server's own end has been started, -1 on failure.
int later_map() {
    for (int i = 0; i < rc_srv_map->num; ++i) {
        RC_SRVMAP_ENTRY& e = rc_srv_map->stats[i];
        const int old = e.srvstat;
        const int old_life = e.life;
        if (take_state(&e) != 0) return -1;
        const int stat = e.srvstat;
        if (old == MOX_STATUS_OFFLINE && stat == MOX_STATUS_OFFLINE && e.life != old_life &&
            std::strcmp(e.srvname, rc_localsrvname) != 0) {
            // Down in both maps, online in between: a life this daemon never saw in a map,
            // in which the server may have taken groups, and whose loss is a new one. The
            // marks of its former life are told apart by their life.
            RCTR(4, "%s was online again since the last node map and is down now.", e.srvname);
            lost_server(e);
        } else if (old == MOX_STATUS_ONLINE && stat == MOX_STATUS_OFFLINE) {
            if (std::strcmp(e.srvname, rc_localsrvname) == 0) {
                RCTR(1, "localhost has been stopped.");
                if (int act = ownnodedown_action(); act != 0) {
                    if (int ret = rc_exec_termaction(act); ret != 0)
                        RCTR(1, "rc_exec_action(%d) failed(%#x).", act, static_cast<unsigned>(ret));
                    return 1;
                }
            }
            lost_server(e);
        } else if (old == MOX_STATUS_OFFLINE && stat == MOX_STATUS_ONLINE) {
            e.fstopflag = 0;
            e.fstopsend = 0;
            e.fstopscriptexec = 0;
            e.fstopdown = 0;
            rc_gmint_fstop_seen_again(e.srvname);
            if (std::strcmp(e.srvname, rc_localsrvname) != 0 &&
                rc_gmint_grpsrv_learn_kick(e.srvname) != 0)
                RCTR(1, "group records of %s not taken.", e.srvname);
        } else if (stat == MOX_STATUS_ONLINE) {
            // Forced off while this map still showed it online, it has been booted since.
            rc_gmint_fstop_marks_end(&e);
        }
    }
    RCTR(4, "%s", map_line("nodemap is changed (").c_str());
    rc_print_srvtime();
    bool any = false;
    for (int i = 0; i < rc_srv_map->num; ++i) {
        RC_SRVMAP_ENTRY& e = rc_srv_map->stats[i];
        if (e.foflag == 0) continue;
        e.foflag = 0;
        enterevt_down_svdn(e.srvname);
        enterevt_svfo_strt(rc_localsrvname);
        any = true;
    }
    if (!any) {
        enterevt_dummy();
        return 0;
    }
    force_off_lost_since_map("while the node map was handled");
    if (rc_grpmgr_srv_failover() != 0) RCTR(1, "rc_grpmgr_srv_failover() failed. ignore.");
    return 0;
}

// Recovers one group whose move towards the lost server `lost` (id `lostid`) was flagged.
void recover_group(const char* grp, const char* lost, int lostid, int here) {
    int flag = -1;
    if (int ret = shmrm_getgrpflag(grp, &flag); ret != 0) {
        RCTR(1, "shmrm_getgrpflag(%s) failed(%#x).", grp, static_cast<unsigned>(ret));
        return;
    }
    if (flag != lostid) return;
    if (rc_thinfo_set_fo_pending(grp) == 0) {
        rc_gmint_setgrpflg(grp, -1);
        return;
    }
    RcGrpInfo info;
    if (int ret = rc_grp_info_read(grp, &info); ret != 0) {
        RCTR(1, "rc_api_get_grp_info(%s) failed(%#x).", grp, static_cast<unsigned>(ret));
        return;
    }
    if (std::find(info.policy.begin(), info.policy.end(), here) == info.policy.end()) {
        RCTR(8, "not recover(grp:%s,grpflag:%d). not in fopol.", grp, flag);
        return;
    }
    char cur[256] = "";
    bool recover = false;
    if (int ret = shmrm_getgrpsv(grp, cur); ret != 0) {
        RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", grp, static_cast<unsigned>(ret));
        RCTR(1, " + %s (force recovery(sv:%s)).", grp, lost);
        recover = true;
    } else if (cur[0] == '\0') {
        RCTR(1, "not recover: maybe stopped group(%s).", grp);
    } else if (std::strcmp(cur, lost) == 0) {
        RCTR(8, "not recover(grp:%s,grpflag:%d,sv:%s)", grp, flag, cur);
    } else if (std::strcmp(cur, rc_localsrvname) == 0) {
        RCTR(4, " + %s (move recovery(sv:%s)).", grp, lost);
        recover = true;
    } else {
        return;
    }
    if (recover && rc_gmint_srv_forcestop_lets_start(lost, grp))
        rc_gmint_strtgrpmine_kick(grp, 2, 1, 1);
    rc_gmint_setgrpflg(grp, -1);
}

}  // namespace

int rc_grpmove_recover(const char* srvname) {
    int here = -1;
    int lost = -1;
    for (auto [name, id] : {std::pair<const char*, int*>{rc_localsrvname, &here},
                            std::pair<const char*, int*>{srvname, &lost}})
        if (int ret = rc_gmint_chgsrvid(name, id); ret != 0) {
            RCTR(1, "rc_gmint_chgsrvid(%s) failed(%#x).", name, static_cast<unsigned>(ret));
            return -1;
        }
    std::vector<std::string> groups;
    if (rc_segment_names(shmrm_enumgrp, &groups, "shmrm_enumgrp") != 0) return -1;
    for (const std::string& g : groups) recover_group(g.c_str(), srvname, lost, here);
    return 0;
}

void* rc_main(void*) {
    RCTR(4, "nodemap watch was started");
    RCTR(4, "nodemap waiting...");
    int result = 0;
    bool first = true;
    SideThreads side;
    std::vector<char> seen(static_cast<size_t>(rc_srv_map->num), 0);
    while (rc_srv_end == 0) {
        if (first) note_online(&seen);
        // Blocks in the kernel so a notice wakes the watcher at once; the second's bound
        // keeps the end flag looked at as often as before.
        int ret = sem_wait_nmchange(1);
        if (ret == 10) continue;
        if (ret != 0) {
            RCTR(1, "sem_wait_nmchange() failed(%#x). ignore.", static_cast<unsigned>(ret));
            rc_sleep_ms(1000);
            continue;
        }
        if (rc_srv_end != 0) break;
        if (first) {
            int down = 0;
            const int taken = first_map(&down, &side, seen);
            if (taken < 0) {
                result = -1;
                break;
            }
            first = taken != 0;
            continue;
        }
        int r = later_map();
        if (r < 0) result = -1;
        if (r != 0) break;
    }
    RCTR(result != 0 ? 1 : 4, "nodemap watch is stopped");
    rc_main_end = 1;
    if (side.rscdata_started) pthread_join(side.rscdata, nullptr);
    if (side.sub_started) pthread_join(side.sub, nullptr);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
