// The node-map watcher: the server map, and the thread that reacts to the node manager's
// map changes. On the first map it takes the group state over from the peers, ends the
// boot wait and announces this server's normal start.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "enterevt.h"
#include "gmint.h"
#include "grpmgr.h"
#include "moxipc.h"
#include "rc.h"
#include "shmnm.h"

// Keeps the last known state of every server and turns each signalled change of the node map into
// events and failovers. rc_main waits in sem_wait_nmchange; the first wake-up goes to first_map,
// which fills in the states and syncs the group data, and later ones go to later_map, which
// compares fresh states with the stored ones. rc_srv_map must point to a map from rc_alloc_srvmap
// before the thread runs, since neither path tests it for null.
RC_SRVMAP* rc_srv_map = nullptr;

// Entries are placed by server id, not by the order of the names, so an id must lie in 0..num-1:
// with three names, an id of 3 fails the whole build. *map is set only once the table is complete
// and stays null on failure. The caller releases it with rc_free_srvmap.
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
    // The empty parentheses zero the entries. The strncpy below leaves the last byte of srvname
    // alone, so that zero ends a name that had to be cut.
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
        std::strncpy(m->stats[id].srvname, n.c_str(), sizeof m->stats[id].srvname - 1);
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

// The head must bring the opening parenthesis, as only the closing one is added here.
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

// All states are read before the first event is raised, so a failed read ends the call with
// nothing announced.
int first_map(int* down) {
    *down = 0;
    for (int i = 0; i < rc_srv_map->num; ++i) {
        int stat = 0;
        if (int ret = shmnm_getnodestat(rc_srv_map->stats[i].srvname, &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            return -1;
        }
        rc_srv_map->stats[i].srvstat = stat;
    }
    RCTR(4, "%s", map_line("nodemap was decided (").c_str());
    for (int i = 0; i < rc_srv_map->num; ++i)
        if (rc_srv_map->stats[i].srvstat == MOX_STATUS_OFFLINE) {
            enterevt_down_svdn(rc_srv_map->stats[i].srvname);
            enterevt_svfo_strt(rc_localsrvname);
            ++*down;
        }
    struct {
        int (*fn)();
        const char* name;
    } syncs[] = {{rc_gmint_grpshmsyncC, "rc_gmint_grpshmsyncC"},
                 {rc_gmint_grpshmsyncC2, "rc_gmint_grpshmsyncC2"},
                 {rc_gmint_grpshmsyncC3, "rc_gmint_grpshmsyncC3"},
                 {rc_gmint_osmshmsyncC, "rc_gmint_osmshmsyncC"}};
    // The calls run in table order and the first failure stops the rest, before the boot wait is
    // ended or a normal start is announced.
    for (const auto& s : syncs)
        if (int ret = s.fn(); ret != 0) {
            RCTR(1, "%s() failed(%#x).", s.name, static_cast<unsigned>(ret));
            return -1;
        }
    rc_bootwait_end = 1;
    enterevt_normalstrt(rc_localsrvname);
    // One end for each start raised above: two servers down give two starts, the normal start,
    // then two ends.
    for (int i = 0; i < *down; ++i) enterevt_svfo_end(rc_localsrvname);
    return 0;
}

// Servers that went from online to offline since the last map start the failover of
// their groups here.
void later_map() {
    int down = 0;
    for (int i = 0; i < rc_srv_map->num; ++i) {
        RC_SRVMAP_ENTRY& e = rc_srv_map->stats[i];
        int stat = 0;
        if (int ret = shmnm_getnodestat(e.srvname, &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
            // The stored state stays as it was, so a change missed here is still noticed at the
            // next map.
            continue;
        }
        // Only the step from online to offline counts; a server already offline at the last map
        // raises nothing again.
        if (e.srvstat == MOX_STATUS_ONLINE && stat == MOX_STATUS_OFFLINE) {
            enterevt_down_svdn(e.srvname);
            enterevt_svfo_strt(rc_localsrvname);
            ++down;
        }
        e.srvstat = stat;
    }
    RCTR(4, "%s", map_line("nodemap was changed (").c_str());
    if (down > 0 && rc_grpmgr_srv_failover() != 0)
        RCTR(1, "rc_grpmgr_srv_failover() failed. ignore.");
}

}  // namespace

void* rc_main(void*) {
    RCTR(4, "nodemap watch was started");
    RCTR(4, "nodemap waiting...");
    int result = 0;
    bool first = true;
    while (rc_srv_end == 0) {
        int ret = sem_wait_nmchange(0);
        if (ret != 0) {
            if (ret != 10)
                RCTR(1, "sem_wait_nmchange() failed(%#x). ignore.", static_cast<unsigned>(ret));
            rc_sleep_ms(1000);
            continue;
        }
        // A stop may have come during the wait, and a wake-up at shutdown must not begin a
        // takeover or a failover.
        if (rc_srv_end != 0) break;
        if (first) {
            int down = 0;
            if (first_map(&down) != 0) {
                result = -1;
                break;
            }
            first = false;
            // A failure here is logged and the watch goes on, whereas a failed first_map ends the
            // thread with -1.
            if (rc_resume != 0) {
                if (rc_grpmgr_srv_resume() != 0) RCTR(1, "rc_grpmgr_srv_resume() failed. ignore.");
            } else if (rc_grpmgr_srv_nego() != 0) {
                RCTR(1, "rc_grpmgr_srv_nego() failed. ignore.");
            }
            continue;
        }
        later_map();
    }
    RCTR(result != 0 ? 1 : 4, "nodemap watch is stopped");
    rc_main_end = 1;
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}
