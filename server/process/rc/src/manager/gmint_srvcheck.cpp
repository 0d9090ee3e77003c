// Checks about whole servers and about where groups run: duplicate activation, the
// comparison and repair of current servers, the survive, stop and suspend decisions and the
// exclusion filter of the autonomic choice.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "api/rc_dat_status.h"
#include "api/talk_records.h"
#include "apicl.h"
#include "cs_text.h"
#include "gmint.h"
#include "gmint_api.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

using StatTable = std::vector<std::pair<std::string, uint32_t>>;

// The group's per-server status table (the status request's reply).
int grp_stat_table(const char* grpname, StatTable* table) {
    // Emptying the table first means a failed request leaves no rows from an earlier group behind;
    // callers still have to test the return value, since an empty table is also what a reply
    // without rows gives.
    table->clear();
    MOX_NAME req{};
    cs::copy_field(req.name, grpname);
    void* out = nullptr;
    int size = 0;
    if (int ret = rc_api_get_grp_stat(&req, sizeof req, &out, &size); ret != 0) return ret;
    const auto* rep = static_cast<const RC_DAT_GET_GRPSTAT_OUT*>(out);
    const size_t head = offsetof(RC_DAT_GET_GRPSTAT_OUT, stats);
    // The reply is trusted only as far as its size reaches. A row is taken when it lies wholly
    // inside the buffer, so a reply announcing num 3 but holding the head and two rows gives two
    // rows. A missing reply or one shorter than the head gives an empty table and still returns 0.
    if (out != nullptr && static_cast<size_t>(size) >= head)
        for (uint32_t i = 0;
             i < rep->num && head + (i + 1) * sizeof(RC_DAT_SRVSTAT) <= static_cast<size_t>(size);
             ++i)
            table->emplace_back(
                std::string(rep->stats[i].srvname.name,
                            strnlen(rep->stats[i].srvname.name, sizeof rep->stats[i].srvname.name)),
                rep->stats[i].stat);
    // The names were copied into strings above, so the reply can go here; no row points into it.
    std::free(out);
    return 0;
}

// Everything except offline and unknown counts as active, so a group that is pending or in error
// on a server counts as present there. The duplicate check depends on this wide reading.
bool active(uint32_t stat) {
    return stat != MOX_STATUS_OFFLINE && stat != MOX_STATUS_UNKNOWN;
}

// Only the two transitions count. A group or server in error is not pending and therefore does not
// hold back a stop or a suspend.
bool pending(uint32_t stat) {
    return stat == MOX_STATUS_ONLINE_PENDING || stat == MOX_STATUS_OFFLINE_PENDING;
}

// Answers whether at least one slot of the shared exclude table holds a server name. The scan
// covers maxnode slots when that is between 1 and 31 and otherwise 32, so a maxnode of 0 or 40
// scans 32 slots and the index stays below 32.
bool fasthbto_running() {
    int n = g_envblk_ex.maxnode > 0 && g_envblk_ex.maxnode < 32 ? g_envblk_ex.maxnode : 32;
    for (int i = 0; i < n; ++i)
        if (g_fasthbtoapi.excludesvrname[i][0] != '\0') return true;
    return false;
}

// The copy comes from malloc, so whoever receives it releases it with free. On failure the size
// and errno are traced and the result is null, which the callers turn into RC_ERROR_ALLOC.
char* dup_name(const char* name) {
    size_t len = std::strlen(name) + 1;
    auto* p = static_cast<char*>(std::malloc(len));
    if (p == nullptr) {
        RCTR(1, "malloc(%d) failed(%d).", static_cast<int>(len), errno);
        return nullptr;
    }
    std::memcpy(p, name, len);
    return p;
}

int enum_node(std::vector<std::string>* names) {
    return rc_segment_names(shmnm_enumnode, names, "shmnm_enumnode");
}

// Asks a live peer whether any of its resources is pending (talk 42); 0 with the answer.
int peer_rscstat(const char* srv, int* bpending) {
    RC_TALKDAT_CHK_RSCSTAT_IN req{};
    req.cmn.code = RC_TALK_CHK_RSCSTAT;
    RC_TALKDAT_CHK_RSCSTAT_OUT rep{};
    int osize = sizeof rep;
    int ret = rc_apiclw_rc_talk(srv, &req, sizeof req, &rep, &osize);
    // The caller's variable is written only when the talk succeeded; after an error it keeps its
    // old value, so the return code decides whether it means anything.
    if (ret == 0) *bpending = rep.bpending;
    return ret;
}

}  // namespace

// Finds the first group that is active on two or more servers, this one included. A return of 0
// with *grpname null means nothing to report; a non-null name belongs to the caller, who frees it.
// Groups after the first reported one are not looked at in that call.
int rc_gmint_checkgrp_dup(char** grpname, int downopt, int target, int baction) {
    *grpname = nullptr;
    // During shutdown the check reports nothing, as groups are then changing state anyway.
    if (rc_srv_end != 0) return 0;
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    for (const std::string& gs : groups) {
        const char* g = gs.c_str();
        // With chkgrp_actonly set, the state in local shared memory is a cheap filter: a group
        // that is offline or unknown here could not be reported below, so its status request is
        // saved. A failed read does not skip the group but lets the full check decide.
        if (rc_settings()->chkgrp_actonly != 0) {
            int stat = 0;
            if (int ret = shmrm_getgrpstat(g, &stat); ret != 0) {
                RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", g, static_cast<unsigned>(ret));
                RCTR(16, "check(%s)", g);
            } else if (stat == MOX_STATUS_OFFLINE || stat == MOX_STATUS_UNKNOWN) {
                RCTR(16, "not check(%s,%d)", g, stat);
                continue;
            } else {
                RCTR(16, "check(%s,%d)", g, stat);
            }
        }
        StatTable table;
        // A group whose table can't be read is passed over, so one failing request does not stop
        // the check of the others.
        if (grp_stat_table(g, &table) != 0) continue;
        int n = 0;
        // Example: online on the first server, online pending on the second and offline on the
        // third gives n = 2, which is a duplicate. One active server gives n = 1 and the group is
        // skipped.
        for (const auto& e : table) n += active(e.second) ? 1 : 0;
        if (n < 2) continue;
        // The name is copied before the action part, so running out of memory ends the call before
        // a stop request has been sent. Each path that goes on to the next group must free the
        // copy again.
        char* name = dup_name(g);
        if (name == nullptr) return RC_ERROR_ALLOC;
        RCTR(1, "group %s is started on more than one server", g);
        for (size_t i = 0; i < table.size(); ++i) {
            RCTR(1, "  stats[%d].srvname: %s", static_cast<int>(i), table[i].first.c_str());
            RCTR(1, "  stats[%d].grpstat: 0x%08x", static_cast<int>(i), table[i].second);
        }
        // Starts as false, so a table without a row for this server counts as not started here.
        // Such a duplicate is traced but left to the servers that do run the group.
        bool here = false;
        for (const auto& e : table)
            if (e.first == rc_localsrvname) here = active(e.second);
        if (!here) {
            RCTR(1, "group %s is not started on own server(%s)", g, rc_localsrvname);
            std::free(name);
            continue;
        }
        RCTR(1, "group %s is started on own server(%s)", g, rc_localsrvname);
        // While an exclude name is set, a duplicate is neither reported nor acted on; the group is
        // dropped and the loop goes on with the next.
        if (fasthbto_running()) {
            std::free(name);
            continue;
        }
        // Other servers are stopped only if all three arguments ask for it: target 1, baction 1
        // and a non-zero downopt. In other cases the duplicate is only reported through *grpname.
        if (target == 1 && baction == 1 && downopt != 0)
            for (const auto& e : table) {
                // This server is left out, and so are servers where the group is not active; only
                // the other holders of the group get the request.
                if (e.first == rc_localsrvname || !active(e.second)) continue;
                RCTR(1, "exec srv action(target:%s,opt:%d)!", e.first.c_str(), downopt);
                // The request carries downopt plus 0x100000, so an option of 2 is sent as 0x100002
                // while the trace shows the plain 2. A failure is traced and the remaining servers
                // are still asked; the group is reported in either case.
                if (int ret = apiclw_srv_stop_async(e.first.c_str(),
                                                    static_cast<uint32_t>(downopt) + 0x100000);
                    ret != 0)
                    RCTR(1, "apiclw_srv_stop_async(%s,%d) failed(ret:%d)", e.first.c_str(), downopt,
                         ret);
            }
        *grpname = name;
        return 0;
    }
    return 0;
}

// Looks for the first group whose current server recorded here differs from an online peer's
// record, or from the current server of one of its own resources. The result has the same form as
// in the duplicate check: null with 0 means all compared records match, and a returned name is
// freed by the caller.
int rc_gmint_checkgrp_cmp(char** grpname) {
    *grpname = nullptr;
    if (rc_srv_end != 0) {
        RCTR(1, "shutdown in progress.");
        return 0;
    }
    std::vector<std::string> servers;
    std::vector<std::string> groups;
    if (enum_node(&servers) != 0) return RC_ERROR_SHM;
    if (rc_segment_names(shmrm_enumgrp, &groups, "shmrm_enumgrp") != 0) return RC_ERROR_SHM;
    for (const std::string& gs : groups) {
        const char* g = gs.c_str();
        char own[256] = "";
        // A group whose own record can't be read is skipped, because there is nothing to compare
        // the peers with.
        if (int ret = shmrm_getgrpsv(g, own); ret != 0) {
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            continue;
        }
        if (std::strcmp(own, "???") == 0) continue;
        for (const std::string& s : servers) {
            if (s == rc_localsrvname) continue;
            int stat = 0;
            if (int ret = shmnm_getnodestat(s.c_str(), &stat); ret != 0) {
                RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
                return RC_ERROR_SHM;
            }
            // Only peers recorded as online are asked. Failing to read that state ends the whole
            // check, unlike a failed read of one group, which only skips the group.
            if (stat != MOX_STATUS_ONLINE) continue;
            RC_TALKDAT_GET_GRP_SRV_IN req{};
            req.cmn.code = RC_TALK_GET_GRP_SRV;
            cs::copy_field(req.name, g);
            RC_TALKDAT_GET_GRP_SRV_OUT rep{};
            int osize = sizeof rep;
            // A failed talk with an online peer ends the check with the talk's code and *grpname
            // still null, so the caller must not read the null name as a match without looking at
            // the return value.
            if (int ret = rc_apiclw_rc_talk(s.c_str(), &req, sizeof req, &rep, &osize); ret != 0)
                return ret;
            // The peer's text is ended by force before strcmp reads it, so an unterminated name
            // can't run past the field.
            rep.srvname[sizeof rep.srvname - 1] = '\0';
            if (std::strcmp(rep.srvname, "???") != 0 && std::strcmp(rep.srvname, own) != 0) {
                RCTR(8, "%s is mismatched with %s, own:%s, other:%s", g, s.c_str(), own,
                     rep.srvname);
                *grpname = dup_name(g);
                // The first mismatch ends the search. Without memory for the copy the caller gets
                // an error instead of a null name that would look like a match.
                return *grpname != nullptr ? 0 : RC_ERROR_ALLOC;
            }
        }
        // An empty name or "..." names no single server, so resources can't be held against it.
        // The peers were compared above because both sides may still disagree about such a value.
        if (own[0] == '\0' || std::strcmp(own, "...") == 0) continue;
        std::vector<std::string> rscs;
        if (rc_enum_rsc_names(g, &rscs) != 0) continue;
        for (const std::string& r : rscs) {
            int id = -1;
            if (int ret = shmrm_getrscsv(g, nullptr, r.c_str(), &id); ret != 0) {
                RCTR(1, "shmrm_getrscsv(%s,%s) failed(%#x).", g, r.c_str(),
                     static_cast<unsigned>(ret));
                continue;
            }
            // Negative ids stand for no particular server and have no name to look up, so such a
            // resource takes no part in the comparison.
            if (id < 0) continue;
            char name[256] = "";
            // Resources record a server id while the group records a name; the id is turned into a
            // name here so both can be compared as text.
            if (int ret = rc_gmint_chgsrvname(id, name); ret != 0) {
                RCTR(1, "rc_gmint_chgsrvname(%d) failed(%#x).", id, static_cast<unsigned>(ret));
                continue;
            }
            if (std::strcmp(name, own) != 0) {
                RCTR(8, "%s is mismatched with %s, own:%s, other:%s", g, r.c_str(), own, name);
                *grpname = dup_name(g);
                return *grpname != nullptr ? 0 : RC_ERROR_ALLOC;
            }
        }
    }
    return 0;
}

// Repairs groups that are up on this server by the local state but recorded as running elsewhere:
// the group record and then those of its resources are set to this server. Groups whose record
// already names this server are left alone together with their resources; rc_gmint_checkrsc_csv
// covers resources that differ from their group.
int rc_gmint_checkgrp_csv(void) {
    std::vector<std::string> groups;
    if (rc_segment_names(shmrm_enumgrp, &groups, "shmrm_enumgrp") != 0) return RC_ERROR_SHM;
    int here = -1;
    // The id is looked up once, since resource records hold ids. Without it nothing could be
    // compared, so the repair ends before anything was changed.
    if (rc_gmint_chgsrvid(rc_localsrvname, &here) != 0) return RC_ERROR_SHM;
    for (const std::string& gs : groups) {
        const char* g = gs.c_str();
        int stat = 0;
        if (int ret = shmrm_getgrpstat(g, &stat); ret != 0) {
            RCTR(1, "shmrm_getgrpstat(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            continue;
        }
        // In these states the group is not held here, so its record may rightly name another
        // server. An online pending group does go on and is claimed for this server.
        if (stat == MOX_STATUS_OFFLINE || stat == MOX_STATUS_OFFLINE_PENDING ||
            stat == MOX_STATUS_ERROR)
            continue;
        char cur[256] = "";
        if (int ret = shmrm_getgrpsv(g, cur); ret != 0) {
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            continue;
        }
        if (std::strcmp(cur, rc_localsrvname) == 0) continue;
        RCTR(1, "re-set grpcsv to own(g:%s).", g);
        // A failed write is only traced, and the resources are still corrected, so one pass
        // repairs as much as it can.
        if (int ret = rc_gmint_setgrpsrv(g, rc_localsrvname); ret != 0)
            RCTR(1, "rc_gmint_setgrpsrv(%s,%s) failed(%#x).", g, rc_localsrvname,
                 static_cast<unsigned>(ret));
        std::vector<std::string> rscs;
        if (int ret = rc_enum_rsc_names(g, &rscs); ret != 0) {
            RCTR(1, "shmrm_enumrsc(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        for (const std::string& r : rscs) {
            int id = -1;
            if (int ret = shmrm_getrscsv(g, nullptr, r.c_str(), &id); ret != 0) {
                RCTR(1, "shmrm_getrscsv(%s,%s) failed(%#x).", g, r.c_str(),
                     static_cast<unsigned>(ret));
                continue;
            }
            // A negative id means the resource has no current server. It stays that way, because
            // the group being up here does not show that this resource is.
            if (id < 0) {
                RCTR(8, "shmrm_getrscsv(%s,%s) : pri=%d", g, r.c_str(), id);
                continue;
            }
            // Records that already name this server are not written again.
            if (id == here) continue;
            char type[32] = "";
            // The setter below needs the resource type, which the enumeration does not give.
            // Without it this resource is skipped and the others continue.
            if (int ret = rc_gmint_chgrsctype(r.c_str(), type, nullptr); ret != 0) {
                RCTR(1, "rc_gmint_chgrsctype(%s) failed(%#x).", r.c_str(),
                     static_cast<unsigned>(ret));
                continue;
            }
            RCTR(1, "re-set rsccsv to own(g:%s,r:%s).", g, r.c_str());
            if (int ret = rc_gmint_setrscsrv(g, type, r.c_str(), rc_localsrvname); ret != 0)
                RCTR(1, "rc_gmint_setrscsrv(%s,%s) failed(%#x).", g, r.c_str(),
                     static_cast<unsigned>(ret));
        }
    }
    return 0;
}

// Brings resource records in line with the group's recorded server, whichever server that is. With
// a group on server id 1 and resources recorded at 1, 0 and -1, only the middle one is changed, to
// 1. The group record is taken as the truth, so a wrong one has to be corrected before this runs.
int rc_gmint_checkrsc_csv(void) {
    std::vector<std::string> groups;
    if (rc_segment_names(shmrm_enumgrp, &groups, "shmrm_enumgrp") != 0) return RC_ERROR_SHM;
    for (const std::string& gs : groups) {
        const char* g = gs.c_str();
        char cur[256] = "";
        if (int ret = shmrm_getgrpsv(g, cur); ret != 0) {
            RCTR(1, "shmrm_getgrpsv(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            continue;
        }
        // These three values name no server. They must be filtered out before the id lookup,
        // because a failing lookup there ends the whole pass.
        if (cur[0] == '\0' || std::strcmp(cur, "???") == 0 || std::strcmp(cur, "...") == 0)
            continue;
        int sid = -1;
        if (rc_gmint_chgsrvid(cur, &sid) != 0) return RC_ERROR_SHM;
        std::vector<std::string> rscs;
        if (int ret = rc_enum_rsc_names(g, &rscs); ret != 0) {
            RCTR(1, "shmrm_enumrsc(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        for (const std::string& r : rscs) {
            int id = -1;
            if (int ret = shmrm_getrscsv(g, nullptr, r.c_str(), &id); ret != 0) {
                RCTR(1, "shmrm_getrscsv(%s,%s) failed(%#x).", g, r.c_str(),
                     static_cast<unsigned>(ret));
                continue;
            }
            if (id < 0) {
                RCTR(8, "shmrm_getrscsv(%s,%s) : pri=%d", g, r.c_str(), id);
                continue;
            }
            if (id == sid) continue;
            RCTR(1, "re-set rsccsv to %d(s:%s,g:%s,r:%s).", sid, cur, g, r.c_str());
            // This writes the shared memory record directly, with no type given, whereas the group
            // repair above goes through rc_gmint_setrscsrv. A failure is traced and the next
            // resource follows.
            if (int ret = shmrm_setrscsv(g, nullptr, r.c_str(), sid); ret != 0)
                RCTR(1, "shmrm_setrscsv(%s,%s) failed(%#x).", g, r.c_str(),
                     static_cast<unsigned>(ret));
        }
    }
    return 0;
}

// Decides from the configuration alone whether this server is the one to survive. The caller gets
// 1 only if the own mark is exactly 1 and no other server is marked.
int rc_is_able_to_survive(int* survive_ok) {
    *survive_ok = 0;
    std::vector<std::string> servers;
    if (enum_node(&servers) != 0) return RC_ERROR_SHM;
    int marked = 0;
    int own = 0;
    for (const std::string& s : servers) {
        std::string key = "/root/server@" + s + "/survive";
        int v = 0;
        if (int ret = rc_get_int(key.c_str(), &v); ret != 0) {
            RCTR(8, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
            // A value that can't be read counts as not marked, so a server without the setting
            // does not block the one that has it.
            v = 0;
        }
        if (v != 0) ++marked;
        // Own mark 1 and all others 0 gives marked = 1 and a yes. If a second server is marked
        // too, marked is 2 and both servers get a no. An own value of 2 counts as marked but fails
        // the test for 1.
        if (s == rc_localsrvname) own = v;
    }
    *survive_ok = own == 1 && marked <= 1 ? 1 : 0;
    return 0;
}

// Allows a stop unless a group or resource is seen in transition. The check is lenient: a status
// that can't be fetched is ignored and does not refuse. An error return leaves *stop_ok at 1, so
// the return code has to be read first.
int rc_is_able_to_stop(const char* svname, int* stop_ok) {
    *stop_ok = 1;
    // A null or empty name means all servers are checked; with a name, only states on that server
    // can refuse the stop.
    const bool named = svname != nullptr && svname[0] != '\0';
    int flag = 0;
    if (int ret = rc_get_int("/root/rc/checkstop/flag", &flag); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", "/root/rc/checkstop/flag",
             static_cast<unsigned>(ret));
        flag = 0;
    }
    RCTR(8, "CHECKSTOP: flag(%d)", flag);
    // The check has to be switched on in the configuration. With the flag at 0 or unreadable, a
    // stop is allowed without asking anybody.
    if (flag == 0) return 0;
    std::vector<std::string> groups;
    // The code 4 is taken as no groups configured, and the stop is then allowed without asking
    // about resources.
    if (int ret = rc_enum_names("/root/group", &groups); ret == 4)
        return 0;
    else if (ret != 0)
        return RC_ERROR_XML;
    for (const std::string& g : groups) {
        StatTable table;
        if (int ret = grp_stat_table(g.c_str(), &table); ret != 0) {
            RCTR(2, "rc_api_get_grp_stat(%s) failed(%#x), ignore.", g.c_str(),
                 static_cast<unsigned>(ret));
            continue;
        }
        for (const auto& e : table) {
            if (!pending(e.second)) continue;
            // The group is in transition, but on a server that isn't being stopped, so it is only
            // traced and the next row is looked at.
            if (named && e.first != svname) {
                RCTR(8, "group %s is [%#x] in server %s. (%s)", g.c_str(), e.second,
                     e.first.c_str(), svname);
                continue;
            }
            RCTR(4, "stat of group %s is [%#x] in server %s.", g.c_str(), e.second,
                 e.first.c_str());
            *stop_ok = 0;
            return 0;
        }
    }
    std::vector<std::string> servers;
    if (rc_enum_names("/root/server", &servers) != 0) return RC_ERROR_XML;
    for (const std::string& s : servers) {
        if (named && s != svname) continue;
        int bpending = 0;
        // The local resources are read directly, and only peers are asked by talk. bfailure is
        // filled by the call but has no part in the decision.
        if (s == rc_localsrvname) {
            int bfailure = 0;
            if (int ret = rc_gmint_checkrsc_stat(&bpending, &bfailure); ret != 0) {
                RCTR(1, "rc_gmint_checkrsc_stat() failed(%#x). ignore.",
                     static_cast<unsigned>(ret));
                continue;
            }
            if (bpending != 0) {
                RCTR(4, "pending rsc is exists on local.");
                *stop_ok = 0;
                return 0;
            }
            continue;
        }
        int stat = 0;
        if (int ret = shmnm_getnodestat(s.c_str(), &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", s.c_str(), static_cast<unsigned>(ret));
            continue;
        }
        // An offline peer can't answer and is passed over; other states, unknown among them, still
        // lead to a request.
        if (stat == MOX_STATUS_OFFLINE) continue;
        if (int ret = peer_rscstat(s.c_str(), &bpending); ret != 0) {
            // A peer that is down or not connected is an expected outcome and isn't traced. Other
            // errors are traced, yet none of them refuses the stop.
            if (ret != AC_ERROR_NOTCONN && ret != AC_ERROR_DOWN)
                RCTR(1, "CHK_RSCSTAT failed(%#x)", static_cast<unsigned>(ret));
            continue;
        }
        if (bpending != 0) {
            RCTR(4, "pending rsc is exists on %s.", s.c_str());
            *stop_ok = 0;
            return 0;
        }
    }
    return 0;
}

// The strict counterpart of the stop check: it takes no server name, has no switch, and a status
// that can't be fetched refuses. Servers are checked first, then groups, then resources, and the
// first obstacle ends the check. *suspend_ok means something only if the return value is 0.
int rc_is_able_to_suspend(int* suspend_ok) {
    *suspend_ok = 1;
    std::vector<std::string> servers;
    if (rc_enum_names("/root/server", &servers) != 0) return RC_ERROR_XML;
    for (const std::string& s : servers) {
        MOX_NAME req{};
        cs::copy_field(req.name, s.c_str());
        void* out = nullptr;
        int size = 0;
        int ret = rc_api_get_srv_stat_ex(&req, sizeof req, &out, &size);
        const auto* rep = static_cast<const RC_DAT_GET_SRVSTAT_EX_OUT*>(out);
        // Starting from a refusal means a new failure branch refuses by itself; only the last
        // branch, with a complete reply and no transition, clears it.
        bool refuse = true;
        if (ret != 0)
            RCTR(1, "rc_api_get_srv_stat_ex(%s) failed(%#x).", s.c_str(),
                 static_cast<unsigned>(ret));
        else if (rep == nullptr || size < static_cast<int>(4 + sizeof(RC_DAT_SRVSTAT_EX)) ||
                 rep->num != 1)
            RCTR(1, "srvstat->num is not 1.");
        else if (pending(rep->stats[0].srvstat2))
            RCTR(4, "stat of server %s is [%#x].", s.c_str(), rep->stats[0].srvstat2);
        else
            refuse = false;
        // rep points into this buffer, so it is freed after the last use of the reply but before
        // the early return, which keeps both paths from leaking it.
        std::free(out);
        if (refuse) {
            *suspend_ok = 0;
            return 0;
        }
    }
    std::vector<std::string> groups;
    // Without groups the suspend is allowed here, after the server states have already been
    // checked.
    if (int ret = rc_enum_names("/root/group", &groups); ret == 4)
        return 0;
    else if (ret != 0)
        return RC_ERROR_XML;
    for (const std::string& g : groups) {
        StatTable table;
        if (int ret = grp_stat_table(g.c_str(), &table); ret != 0) {
            RCTR(1, "rc_api_get_grp_stat(%s) failed(%#x).", g.c_str(), static_cast<unsigned>(ret));
            *suspend_ok = 0;
            return 0;
        }
        for (const auto& e : table)
            if (pending(e.second)) {
                RCTR(4, "stat of group %s is [%#x] in server %s.", g.c_str(), e.second,
                     e.first.c_str());
                *suspend_ok = 0;
                return 0;
            }
    }
    for (const std::string& s : servers) {
        int bpending = 0;
        if (s == rc_localsrvname) {
            int bfailure = 0;
            if (int ret = rc_gmint_checkrsc_stat(&bpending, &bfailure); ret != 0) {
                RCTR(1, "rc_gmint_checkrsc_stat() failed(%#x).", static_cast<unsigned>(ret));
                *suspend_ok = 0;
                return 0;
            }
            if (bpending != 0) {
                RCTR(4, "pending rsc is exists on local.");
                *suspend_ok = 0;
                return 0;
            }
            continue;
        }
        int stat = 0;
        if (int ret = shmnm_getnodestat(s.c_str(), &stat); ret != 0) {
            RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", s.c_str(), static_cast<unsigned>(ret));
            *suspend_ok = 0;
            return 0;
        }
        // Offline peers are the one group of servers left out without a refusal, as nothing can be
        // in transition there that they could report.
        if (stat == MOX_STATUS_OFFLINE) continue;
        // Unlike in the stop check, an unreachable peer refuses, including one that is down or not
        // connected while its recorded state is not offline.
        if (int ret = peer_rscstat(s.c_str(), &bpending); ret != 0) {
            RCTR(1, "CHK_RSCSTAT failed(%#x)", static_cast<unsigned>(ret));
            *suspend_ok = 0;
            return 0;
        }
        if (bpending != 0) {
            RCTR(4, "pending rsc is exists on %s.", s.c_str());
            *suspend_ok = 0;
            return 0;
        }
    }
    return 0;
}

// Takes servers out of the choice for an exclusive group by setting their target to 0. It never
// sets a target back, so exclusions made by earlier filters stay. srvlist->list[i] has to describe
// the same server as policy[i].
int rc_exclude_node_with_EXgrp(int policynum, SRVLIST* srvlist, const RcGrpInfo* grpinfo) {
    if (grpinfo->exclusive == 0) return 0;
    int flagsize = 0;
    // The first call passes no buffers and serves only to learn the flag size in bytes.
    if (int ret = rc_gmint_querygrp_exc(nullptr, nullptr, nullptr, nullptr, &flagsize); ret != 0)
        return ret;
    // The byte size is turned into a count of ints plus one spare: 12 bytes give four elements,
    // and 0 bytes still give one, so data() points at real storage. The spare stays 0 and excludes
    // nothing.
    std::vector<int> en(static_cast<size_t>(flagsize / 4) + 1, 0);
    std::vector<int> eh(en.size(), 0);
    if (int ret = rc_gmint_querygrp_exc(nullptr, nullptr, en.data(), eh.data(), &flagsize);
        ret != 0)
        return ret;
    // Both limits are needed: policynum may be larger than the policy list, and the list may hold
    // more servers than the caller wants looked at.
    for (int i = 0; i < policynum && i < static_cast<int>(grpinfo->policy.size()); ++i) {
        int id = grpinfo->policy[static_cast<size_t>(i)];
        // The flags are indexed by server id, not by position. An id outside the array leaves the
        // server's target as it was.
        if (id < 0 || id >= static_cast<int>(en.size())) continue;
        SRVLIST_ENTRY& e = srvlist->list[i];
        // With policy {2, 0}, exclusive 2 and eh[2] set, i = 0 reads eh[2] and clears
        // list[0].target, while list[1] depends on eh[0]. Other non-zero values of exclusive use
        // en in the same way.
        if (grpinfo->exclusive == 2) {
            if (eh[static_cast<size_t>(id)] != 0) e.target = 0;
            RCTR(4, "EH[sv:%d].target(%d)", i, e.target);
        } else {
            if (en[static_cast<size_t>(id)] != 0) e.target = 0;
            RCTR(4, "EN[sv:%d].target(%d)", i, e.target);
        }
    }
    return 0;
}
