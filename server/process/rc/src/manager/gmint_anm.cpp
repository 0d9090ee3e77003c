// Autonomic failover: the five checks that narrow a group's candidate servers, the runner of
// a group's check sequence, the resource, monitor, move and start choices built on it, and
// the check of one given server that operations run before they act.
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "api/rc_dat.h"
#include "api/talk_records.h"
#include "apicl.h"
#include "cs_text.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxrdl.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// Narrows a group's candidate servers by clearing target flags in one shared list, then picks a
// server from what is left. The four choice functions go through anm_choice(), which tests a
// failover threshold for resources and monitors and calls run_sequence() to build the list and
// pass it to rc_gmint_getnode_anm(). That runner drops offline servers and calls the group's
// configured checks in order until at most one server remains or the checks run out. The checks
// note their number in `func`, which later feeds the event text. rc_gmint_checkgrp_anm() sends a
// single server through the same runner.
constexpr uint32_t kMonError = 0x101;
// A warning matters only in fallback_by_row(); the other tests react to kMonError alone.
constexpr uint32_t kMonWarning = 3;

int count_targets(int policynum, const SRVLIST* l) {
    int n = 0;
    for (int i = 0; i < policynum; ++i) n += l->list[i].target == 1 ? 1 : 0;
    return n;
}

// Copies only the flags, so that a check which ends up removing everybody can put the earlier
// candidates back.
std::vector<int32_t> save_targets(int policynum, const SRVLIST* l) {
    std::vector<int32_t> v(static_cast<size_t>(policynum));
    for (int i = 0; i < policynum; ++i) v[static_cast<size_t>(i)] = l->list[i].target;
    return v;
}

// The length comes from the saved vector, so `l` must have at least as many entries as when it was
// saved.
void restore_targets(const std::vector<int32_t>& v, SRVLIST* l) {
    for (size_t i = 0; i < v.size(); ++i) l->list[i].target = v[i];
}

// Node status, 0 with the state; a failure is traced with the server.
int node_stat(const char* srv, int* stat) {
    int ret = shmnm_getnodestat(srv, stat);
    if (ret != 0)
        RCTR(1, "shmnm_getnodestat() failed(srv:%s, ret:%#x).", srv, static_cast<unsigned>(ret));
    return ret;
}

// Every monitor row of a server (the first answer gives the size).
int monitor_rows(const char* srv, std::vector<MOX_MON_STAT>* rows, bool* alloc_failed) {
    // Returns 0 with one element per monitor. `alloc_failed` separates a local lack of memory,
    // already traced here, from a failure to reach the server, which the callers trace themselves.
    rows->clear();
    *alloc_failed = false;
    int size = 0;
    int ret = apiclw_monstat_mon_get(srv, nullptr, nullptr, &size);
    // The call without a buffer is expected to answer AC_ERROR_BUFFER and give the size. A plain 0
    // brings no rows, so it becomes an error too.
    if (ret != AC_ERROR_BUFFER) return ret != 0 ? ret : RC_ERROR_OTHER;
    if (size <= 0) {
        RCTR(1, "size returned apiclw_monstat_mon_get() is 0");
        return RC_ERROR_OTHER;
    }
    // The nothrow form turns a failed allocation into RC_ERROR_ALLOC instead of an exception.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(size)]());
    if (buf == nullptr) {
        RCTR(1, "calloc(%d) failed(%d).", size, ENOMEM);
        *alloc_failed = true;
        return RC_ERROR_ALLOC;
    }
    if ((ret = apiclw_monstat_mon_get(srv, nullptr, reinterpret_cast<MOX_MON_STAT*>(buf.get()),
                                      &size)) != 0)
        return ret;
    // The row count comes from the size after the second call, and the division drops an
    // incomplete last row.
    const size_t n = static_cast<size_t>(size) / sizeof(MOX_MON_STAT);
    rows->resize(n);
    std::memcpy(rows->data(), buf.get(), n * sizeof(MOX_MON_STAT));
    return 0;
}

// The name field may be full without a terminator, so the length is bounded by the field.
std::string row_name(const MOX_MON_STAT& r) {
    return std::string(r.name, strnlen(r.name, sizeof r.name));
}

// Used when a mirror monitor's own result is missing or not decisive: the status in its row then
// stands in for it.
bool fallback_by_row(uint32_t stat) {
    return stat == kMonError || stat == kMonWarning;  // true: cannot act
}

// Mirror monitors ("mdw", "hdw") are judged by their last result; `tag` is the group name,
// with "[g] " inserted by the monitor-group walk. True: cannot act on `srv`.
bool judge_mirror(const std::string& tag, const char* mon, const char* srv, uint32_t rowstat,
                  const SRVLIST* l, int policynum) {
    // Without a readable result the row status decides, so a mirror monitor in error or warning
    // rules the server out and another status lets it pass.
    int32_t res = 0;
    if (int ret = apiclw_monret_mon_get(srv, mon, &res, 0); ret != 0) {
        RCTR(1, "apiclw_monret_mon_get(%s,%s) failed(%#x)", srv, mon, static_cast<unsigned>(ret));
        bool cannot = fallback_by_row(rowstat);
        RCTR(cannot ? 1 : 4, cannot ? "[%s] %s: cannot act on %s" : "[%s] %s: can act on %s",
             tag.c_str(), mon, srv);
        return cannot;
    }
    // 1 lets the server pass at once, the listed values rule it out, and 8 needs the agreement of
    // the other servers below. A value not listed here falls back to the row status.
    switch (res) {
        case 1:
            return false;
        case 2:
        case 4:
        case 16:
        case 32:
        case 64:
        case 128:
            RCTR(4, "[%s] %s(monret=%d): cannot act on %s", tag.c_str(), mon, res, srv);
            return true;
        case 8:
            break;
        default: {
            bool cannot = fallback_by_row(rowstat);
            if (cannot)
                RCTR(4, "[%s] %s(monret=%d(unknown)): cannot act on %s", tag.c_str(), mon, res,
                     srv);
            else
                RCTR(4, "[%s] %s(monret=%d(unknown)): can act on %s", tag.c_str(), mon, res, srv);
            return cannot;
        }
    }
    RCTR(16, "[%s] %s(monret=%d): check activate on %s", tag.c_str(), mon, res, srv);
    // The mirror holds the latest data here only when every other live server also says 8.
    for (int i = 0; i < policynum; ++i) {
        // The peers are taken from the whole policy list, including servers that earlier checks
        // have already removed as targets, since their results still matter for the comparison.
        const char* other = l->list[i].srvname;
        if (std::strcmp(other, srv) == 0) continue;
        int stat = 0;
        if (node_stat(other, &stat) != 0) return fallback_by_row(rowstat);
        // An offline peer cannot be asked and does not block. With A at 8, B offline and C at 8, A
        // can act; with C at 1 it cannot.
        if (stat == MOX_STATUS_OFFLINE) {
            RCTR(16, "%s is offline.", other);
            continue;
        }
        int32_t r = 0;
        if (int ret = apiclw_monret_mon_get(other, mon, &r, 0); ret != 0) {
            RCTR(1, "apiclw_monret_mon_get(%s,%s) failed(%#x).", other, mon,
                 static_cast<unsigned>(ret));
            // One unreadable peer ends the comparison, and the row status of `srv` decides alone.
            return fallback_by_row(rowstat);
        }
        if (r != 8) {
            RCTR(4, "[%s] %s: cannot act on %s(monret=%d)", tag.c_str(), mon, srv, r);
            return true;
        }
    }
    RCTR(16, "[%s] %s: can act on %s", tag.c_str(), mon, srv);
    return false;
}

bool is_mirror(const char* mon) {
    char type[32] = "";
    // A monitor whose type cannot be read is treated as an ordinary one and judged by its row
    // status.
    if (int ret = rc_gmint_chgmontype(mon, type); ret != 0) {
        RCTR(2, "chgmontype(%s) failed(ret:%d). ignore.", mon, ret);
        return false;
    }
    return std::strcmp(type, "mdw") == 0 || std::strcmp(type, "hdw") == 0;
}

// Whether the black-list monitors or monitor groups rule out server `i`.
bool blacklisted(const char* grpname, const AUTONOMIC_FUNC& f, int i, const SRVLIST* l,
                 int policynum) {
    const char* srv = l->list[i].srvname;
    int stat = 0;
    // Here doubt counts against the server: an unreadable node state, an offline node or
    // unreadable monitor rows all rule it out.
    if (node_stat(srv, &stat) != 0) return true;
    if (stat == MOX_STATUS_OFFLINE) {
        RCTR(16, "%s is offline.", srv);
        return true;
    }
    std::vector<MOX_MON_STAT> rows;
    bool alloc_failed = false;
    if (int ret = monitor_rows(srv, &rows, &alloc_failed); ret != 0) {
        if (!alloc_failed)
            RCTR(1, "apiclw_monstat_mon_get(%s) failed(%#x).", srv, static_cast<unsigned>(ret));
        return true;
    }
    for (const MOX_MON_STAT& r : rows) {
        const std::string name = row_name(r);
        for (int m = 0; m < f.monnum; ++m) {
            // Only monitors on the group's list count; a listed monitor without a row on this
            // server has no effect.
            if (name != f.monlist[m].monname) continue;
            if (is_mirror(name.c_str())) {
                // One mirror monitor that cannot act is enough to rule the server out. One that
                // can ends the search for this row, and the next row follows.
                if (judge_mirror(grpname, name.c_str(), srv, r.stat, l, policynum)) return true;
                break;
            }
            if (r.stat == kMonError) {
                RCTR(1, "[%s] %s: error on %s", grpname, name.c_str(), srv);
                return true;
            }
        }
    }
    for (int g = 0; g < f.mongrpnum; ++g) {
        const MONGRP_LIST& mg = f.mongrplist[g];
        // A monitor group without monitors rules out nobody.
        if (mg.grpmonnum <= 0) continue;
        int errors = 0;
        // The trace formats put brackets round the tag, so "grp] [0" appears as "[grp] [0]".
        const std::string tag = std::string(grpname) + "] [" + std::to_string(g);
        for (int m = 0; m < mg.grpmonnum; ++m) {
            const char* mon = mg.grpmonlist[m].monname;
            for (const MOX_MON_STAT& r : rows) {
                if (row_name(r) != mon) continue;
                if (is_mirror(mon)) {
                    errors += judge_mirror(tag, mon, srv, r.stat, l, policynum) ? 1 : 0;
                } else if (r.stat == kMonError) {
                    RCTR(4, "[%s] [%d] %s: error on %s", grpname, g, mon, srv);
                    ++errors;
                }
                // Stops at the first row with this name, so repeated rows cannot count one monitor
                // twice.
                break;
            }
        }
        // A monitor group rules the server out only when all its monitors are in error: 2 of 3 is
        // traced as SOME and passes, 3 of 3 does not. A monitor without a row keeps its group
        // below that mark.
        if (errors >= mg.grpmonnum) {
            RCTR(1, "[%s] [%d] ALL(%d/%d): error on %s", grpname, g, errors, mg.grpmonnum, srv);
            return true;
        }
        if (errors > 0)
            RCTR(4, "[%s] [%d] SOME(%d/%d): error on %s", grpname, g, errors, mg.grpmonnum, srv);
    }
    return false;
}

// Names of an enumeration handler's reply to a request.
int listed_names(int (*handler)(void*, int, void**, int*), void* in, int insize,
                 std::vector<std::string>* names) {
    names->clear();
    void* out = nullptr;
    int size = 0;
    int ret = handler(in, insize, &out, &size);
    // The reply must at least hold the 4-byte count before it is read. The loop then takes an
    // entry only if it lies wholly inside the returned size, so a count larger than the reply does
    // no harm.
    if (ret == 0 && out != nullptr && size >= 4) {
        const auto* e = static_cast<const RC_DAT_ENUM_OUT*>(out);
        for (uint32_t i = 0;
             i < e->num && 4 + (i + 1) * sizeof(MOX_NAME) <= static_cast<size_t>(size); ++i)
            names->emplace_back(e->names[i].name,
                                strnlen(e->names[i].name, sizeof e->names[i].name));
    }
    // The reply buffer is released whether or not the handler succeeded; freeing null does
    // nothing.
    std::free(out);
    return ret;
}

}  // namespace

// On failure the list comes back empty along with the handler's code, so callers must look at the
// code to tell this from a group without server groups.
int rc_enum_grp_srvgrp(const char* grpname, std::vector<std::string>* svgs) {
    struct {
        char type[32];
        char grpname[256];
    } req{};
    // The request was zeroed as a whole, so the unused type field and the rest of the name field
    // go out as zero bytes.
    cs::copy_field(req.grpname, grpname);
    return listed_names(rc_api_enum_grp_srvgrp, &req, sizeof req, svgs);
}

int rc_enum_srvgrp_srv(const char* svgname, std::vector<std::string>* servers) {
    char req[256] = "";
    cs::copy_field(req, svgname);
    return listed_names(rc_api_enum_srvgrp_srv, req, sizeof req, servers);
}

int rc_gmint_check_blacklist(const char* grpname, int policynum, SRVLIST* l, int* fosrvnum) {
    *fosrvnum = 0;
    // The number stays in the list after the check returns; the last check to run is the one the
    // event text refers to.
    l->func = 1;
    const AUTONOMIC_FUNC* f = rc_anm_entry(grpname);
    // A group without an entry, or with the black list switched off, keeps its candidates; the
    // count must still be set because the runner reads it.
    if (f == nullptr || f->blacklist_use == 0) {
        RCTR(4, "rc_gmint_check_blacklist(%s) is not used for anm FO.", grpname);
        *fosrvnum = count_targets(policynum, l);
        return 0;
    }
    std::vector<int32_t> saved;
    // Saved only when forcefo is 1, so an empty vector below means that there is no way back.
    if (f->forcefo == 1) saved = save_targets(policynum, l);
    for (int i = 0; i < policynum; ++i) {
        // A check may remove candidates but must not bring back one that an earlier check removed.
        if (l->list[i].target == 0) continue;
        l->list[i].target = blacklisted(grpname, *f, i, l, policynum) ? 0 : 1;
    }
    for (int i = 0; i < policynum; ++i)
        RCTR(16, "srvlist[%d]: %s target(%d)", i, l->list[i].srvname, l->list[i].target);
    *fosrvnum = count_targets(policynum, l);
    // With forcefo a black list that hits everyone is disregarded: if three candidates all fail,
    // all three return. Without it the count stays 0 and the runner ends with no server.
    if (*fosrvnum == 0 && !saved.empty()) {
        RCTR(4, "reset target flag(forcefo=TRUE)");
        restore_targets(saved, l);
        *fosrvnum = count_targets(policynum, l);
    }
    return 0;
}

// Keeps the candidates with the fewest monitors in error. Servers that tie for the minimum all
// stay, for a later check or the final pick to separate.
int rc_gmint_check_monstat(const char* grpname, int policynum, SRVLIST* l, int* fosrvnum) {
    *fosrvnum = 0;
    l->func = 2;
    std::vector<std::string> types;
    // Code 4 means that nothing matched the path. Like an empty list it is no failure: without
    // monitors there is nothing to compare.
    if (int ret = rc_enum_names("/root/monitor/types", &types);
        ret == 4 || (ret == 0 && types.empty())) {
        RCTR(4,
             "rc_gmint_check_monstat() is not used for autonomic failover, because there is "
             "no monitor resource.");
        *fosrvnum = count_targets(policynum, l);
        return 0;
    } else if (ret != 0) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", "/root/monitor/types",
             static_cast<unsigned>(ret));
        *fosrvnum = count_targets(policynum, l);
        // The targets are untouched. The runner traces the error and goes on with the next check.
        return RC_ERROR_XML;
    }
    // -1 means that no server has been read yet, so the first one read sets the minimum.
    int minimum = -1;
    std::vector<bool> read(static_cast<size_t>(policynum), false);
    for (int i = 0; i < policynum; ++i) {
        SRVLIST_ENTRY& e = l->list[i];
        e.errmonnum = 0;
        if (e.target == 0) continue;
        std::vector<MOX_MON_STAT> rows;
        bool alloc_failed = false;
        if (int ret = monitor_rows(e.srvname, &rows, &alloc_failed); ret != 0) {
            // The flag is left alone here, but `read` stays false, so the second loop removes this
            // server as well.
            if (alloc_failed) continue;
            RCTR(1, "apiclw_monstat_mon_get() failed(srv:%s, ret:%#x).", e.srvname,
                 static_cast<unsigned>(ret));
            e.target = 0;
            continue;
        }
        for (const MOX_MON_STAT& r : rows) e.errmonnum += r.stat == kMonError ? 1 : 0;
        read[static_cast<size_t>(i)] = true;
        if (minimum < 0 || e.errmonnum < minimum) minimum = e.errmonnum;
    }
    for (int i = 0; i < policynum; ++i) {
        SRVLIST_ENTRY& e = l->list[i];
        if (e.target == 0) continue;
        // `read` is needed because a server that could not be read still has errmonnum 0 and would
        // otherwise pass as the best. With counts 2, 0 and 0 the minimum is 0 and the last two
        // stay.
        if (read[static_cast<size_t>(i)] && e.errmonnum == minimum) {
            RCTR(4, "[%s] minerr: %d(%s)", grpname, minimum, e.srvname);
            e.target = 1;
        } else {
            e.target = 0;
        }
    }
    *fosrvnum = count_targets(policynum, l);
    return 0;
}

// Keeps the candidates that carry the fewest groups, counted afresh from the shared group state at
// each call.
int rc_gmint_check_grpstat(const char* grpname, int policynum, SRVLIST* l, int* fosrvnum) {
    *fosrvnum = 0;
    l->func = 3;
    for (int i = 0; i < policynum; ++i) l->list[i].actgrpnum = 0;
    std::vector<std::string> groups;
    if (rc_segment_names(shmrm_enumgrp, &groups, "shmrm_enumgrp") != 0) {
        *fosrvnum = count_targets(policynum, l);
        // Without the group list there are no loads to compare, so the candidates stay as they
        // were and the runner moves on.
        return RC_ERROR_SHM;
    }
    // Adds one to the entry with this name; a server outside the policy list is not counted
    // anywhere.
    auto add = [&](const char* srv) {
        for (int i = 0; i < policynum; ++i)
            if (std::strcmp(l->list[i].srvname, srv) == 0) ++l->list[i].actgrpnum;
    };
    for (const std::string& gs : groups) {
        const char* g = gs.c_str();
        char cur[256] = "";
        if (int ret = shmrm_getgrpsv(g, cur); ret != 0) {
            RCTR(1, "shmrm_getgrpsrv() failed(%d).", ret);
            continue;
        }
        std::string key = std::string("/root/group@") + g + "/type";
        char type[32] = "";
        if (int ret = rc_get_str(key.c_str(), type, sizeof type); ret != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
            continue;
        }
        // Groups of type "cluster" are left out of the load.
        if (std::strcmp(type, "cluster") == 0) continue;
        // Counted before the flag is read, so a failure further down loses only the destination's
        // share.
        add(cur);
        int flag = -1;
        if (int ret = shmrm_getgrpflag(g, &flag); ret != 0) {
            RCTR(1, "shmrm_getgrpflag(%s) failed(%#x).", g, static_cast<unsigned>(ret));
            continue;
        }
        // A negative flag names no destination; otherwise it is a server id. A group on A whose
        // flag names B adds one to both, and one whose flag names A adds just one.
        if (flag < 0) continue;
        char dest[256] = "";
        if (int ret = rc_gmint_chgsrvname(flag, dest); ret != 0) {
            RCTR(1, "rc_gmint_chgsrvname(%d) failed(%#x).", flag, static_cast<unsigned>(ret));
            continue;
        }
        // A group on its way counts on its destination as well.
        if (std::strcmp(dest, cur) != 0) add(dest);
    }
    // The minimum is taken over the remaining candidates only, so a less loaded server that is
    // already out cannot push all of them out.
    int minimum = -1;
    for (int i = 0; i < policynum; ++i)
        if (l->list[i].target != 0 && (minimum < 0 || l->list[i].actgrpnum < minimum))
            minimum = l->list[i].actgrpnum;
    for (int i = 0; i < policynum; ++i) {
        SRVLIST_ENTRY& e = l->list[i];
        if (e.target == 0) continue;
        e.target = e.actgrpnum == minimum ? 1 : 0;
        if (e.target == 1) RCTR(4, "[%s] mingrp: %d(%s)", grpname, minimum, e.srvname);
    }
    *fosrvnum = count_targets(policynum, l);
    return 0;
}

// Prefers servers in the same server group as the group's current server. This is a preference:
// whatever stops the check leaves the candidates as they were and returns 0.
int rc_gmint_check_srvgrp(const char* grpname, int policynum, SRVLIST* l, int* fosrvnum) {
    *fosrvnum = 0;
    l->func = 4;
    const std::vector<int32_t> saved = save_targets(policynum, l);
    // The common way out: sets the count from the flags as they stand, so each early return hands
    // the runner a valid number.
    auto done = [&] {
        *fosrvnum = count_targets(policynum, l);
        return 0;
    };
    std::vector<std::string> svgs;
    if (int ret = rc_enum_grp_srvgrp(grpname, &svgs); ret != 0) {
        RCTR(1, "rc_api_enum_grp_srvgrp() failed(ret:%#x), ignore.", static_cast<unsigned>(ret));
        return done();
    }
    if (svgs.empty()) {
        RCTR(4, "[%s] no srvgrp, sitefo disabled.", grpname);
        return done();
    }
    char cur[256] = "";
    if (int ret = shmrm_getgrpsv(grpname, cur); ret != 0) {
        RCTR(1, "shmrm_getgrpsrv(%s) failed (ret: %d), ignore.", grpname, ret);
        return done();
    }
    RCTR(4, "[%s] running on %s", grpname, cur);
    // Without a known current server there is no site to stay in.
    if (cur[0] == '\0' || std::strcmp(cur, "???") == 0) {
        RCTR(1, "source server is invalid, ignore.");
        return done();
    }
    std::vector<std::string> members;
    std::string site;
    for (const std::string& svg : svgs) {
        if (int ret = rc_enum_srvgrp_srv(svg.c_str(), &members); ret != 0) {
            RCTR(1, "rc_api_enum_srvgrp_srv() failed(ret:%#x), ignore.",
                 static_cast<unsigned>(ret));
            // One unreadable server group gives up the whole check, since the current server might
            // have been in it.
            return done();
        }
        // The first server group containing the current server wins. The break also leaves
        // `members` holding exactly that group's servers, which the loop below relies on.
        if (std::find(members.begin(), members.end(), cur) != members.end()) {
            site = svg;
            break;
        }
    }
    if (site.empty()) {
        RCTR(1, "[%s] %s does not belong to any svg, ignore.", grpname, cur);
        return done();
    }
    RCTR(4, "[%s] sv:%s,svg:%s", grpname, cur, site.c_str());
    for (int i = 0; i < policynum; ++i) {
        SRVLIST_ENTRY& e = l->list[i];
        if (e.target == 0) continue;
        bool in = std::find(members.begin(), members.end(), e.srvname) != members.end();
        e.target = in ? 1 : 0;
        if (in)
            RCTR(4, "%s belongs to %s.", e.srvname, site.c_str());
        else
            RCTR(16, "%s does not belong to %s.", e.srvname, site.c_str());
    }
    // If the current server's group is {A, B} and the candidates are C and D, nobody would be
    // left, so both are put back.
    if (count_targets(policynum, l) == 0) {
        RCTR(4, "reset target flag(fosrvnum=0)");
        restore_targets(saved, l);
    }
    return done();
}

// Lets the resource data of the candidates decide. The list is changed only after all data has
// arrived and been evaluated, so each earlier exit leaves the candidates and the count intact.
int rc_gmint_check_by_sra(const char*, int policynum, SRVLIST* l, int* fosrvnum) {
    l->func = 10;
    const int srvnum = count_targets(policynum, l);
    *fosrvnum = srvnum;
    if (g_srause == 0) {
        RCTR(2, "g_srause is FALSE, so that rc_gmint_check_by_sra() retured.");
        return 0;
    }
    // Nothing to compare, and the block below is sized by this number.
    if (srvnum == 0) return 0;
    RdlAllsrvBlock all = rdl_allsrv_alloc(srvnum);
    if (!all) {
        RCTR(1, "calloc(%d) failed, not use SRA.", srvnum);
        return 0;
    }
    RDL_RSC_DATA_ONE* one = all->data;
    size_t k = 0;
    // Packs the remaining candidates into the block without gaps. Its indexes therefore differ
    // from those of the policy list, and results must be matched by name.
    for (int i = 0; i < policynum; ++i)
        if (l->list[i].target == 1)
            std::memcpy(one[k++].srvname, l->list[i].srvname, sizeof l->list[i].srvname);
    for (int j = 0; j < srvnum; ++j) {
        RC_TALKDAT req{};
        req.code = RC_TALK_GET_RSC_DATA;
        RC_TALKDAT_GET_RSC_DATA_OUT rep{};
        int osize = sizeof rep;
        if (rc_apiclw_rc_talk(one[j].srvname, &req, sizeof req, &rep, &osize) != 0) {
            RCTR(1, "rc_apiclw_rc_talk(%s,GET_RSC_DATA) failed, not use SRA.", one[j].srvname);
            // The comparison needs figures from all candidates, so one silent server, or one with
            // its use flag off, cancels the check for all.
            return 0;
        }
        if (rep.use == 0) {
            RCTR(1, "[%s] use flag is FALSE, not use SRA.", one[j].srvname);
            return 0;
        }
        RDL_RSC_DATA_SRV& d = one[j].rscdata;
        d.use = rep.use;
        d.cpu_resource_data_average = rep.cpu_resource_data_average;
        d.memory_resource_data_average = rep.memory_resource_data_average;
        d.cpu_predict_data_average = rep.cpu_predict_data_average;
        d.memory_predict_data_average = rep.memory_predict_data_average;
    }
    // The evaluation marks its choice in the target fields of the same block, which are read next.
    if (int ret = rdl_get_suitable_node(all.get()); ret != 0) {
        RCTR(1, "rdl_get_suitable_node() failed (ret:%d).", ret);
        return 0;
    }
    int kept = 0;
    for (int j = 0; j < srvnum; ++j) kept += one[j].target == 1 ? 1 : 0;
    // An evaluation that picks nobody is disregarded instead of emptying the list.
    if (kept == 0) return 0;
    for (int j = 0; j < srvnum; ++j)
        for (int i = 0; i < policynum; ++i) {
            // Servers removed by earlier checks are not in the block, so they find no match and
            // stay removed.
            if (std::strcmp(l->list[i].srvname, one[j].srvname) != 0) continue;
            l->list[i].target = one[j].target == 1 ? 1 : 0;
            if (l->list[i].target == 1)
                RCTR(4, "***** [%s] cpu(%f) mem(%f)", l->list[i].srvname,
                     one[j].rscdata.cpu_predict_data_average,
                     one[j].rscdata.memory_predict_data_average);
        }
    *fosrvnum = count_targets(policynum, l);
    return 0;
}

// Runs the group's checks over the list and returns 0 with the number left in `fosrvnum`,
// 0x8000045 when no server is left, or RC_ERROR_NAME for a group without an entry.
int rc_gmint_getnode_anm(const char* grpname, int policynum, SRVLIST* l, int* fosrvnum) {
    const AUTONOMIC_FUNC* f = rc_anm_entry(grpname);
    if (f == nullptr) {
        RCTR(1, "%s is not found in grplist.", grpname);
        return RC_ERROR_NAME;
    }
    // Starts from the full list and counts down for each server already excluded, offline or with
    // an unreadable state.
    int targets = policynum;
    for (int i = 0; i < policynum; ++i) {
        SRVLIST_ENTRY& e = l->list[i];
        if (e.target == 0) {
            --targets;
            continue;
        }
        int stat = 0;
        if (node_stat(e.srvname, &stat) != 0 || stat == MOX_STATUS_OFFLINE) {
            e.target = 0;
            --targets;
        }
    }
    if (targets == 0) {
        RCTR(2, "targetnum is 0.");
        // Marks that the list was empty before a check ran, so that the event text does not refer
        // to one.
        l->func = 99;
        *fosrvnum = 0;
        return 0x8000045;
    }
    *fosrvnum = 0;
    for (int j = 0; j < f->funcnum; ++j) {
        RC_ANM_CHECK fn = f->funclist[j].func;
        if (fn == nullptr) {
            RCTR(16, "funclist[%d] is NULL(grp:%s).", j, grpname);
            continue;
        }
        if (int ret = fn(grpname, policynum, l, fosrvnum); ret != 0) {
            RCTR(1, "funclist[%d] failed(ret:%d).", j, ret);
            // A failing check is passed over, not fatal; the next one works on the flags as they
            // now stand.
            continue;
        }
        // The order of the checks matters because the run ends as soon as the result is settled:
        // at 0 there is no server left, and at 1 a further check could only take the last one
        // away.
        if (*fosrvnum == 0) return 0x8000045;
        if (*fosrvnum == 1) return 0;
    }
    // Several servers may be left here, and the caller has to choose between them.
    return 0;
}

namespace {

// What the choice is for. It decides whether a threshold applies, whether this server may be
// chosen, how ties are settled and which messages appear.
enum class AnmKind { rsc, mon, mv, strt };

// The candidate list of one choice: 4 + 268 bytes per policy entry.
struct Candidates {
    // Backing store of the list, held as 32-bit words so that the integer fields are aligned.
    std::vector<int32_t> words;
    // Points into `words` and is null until build() has run. A copy of this object would still
    // point at the original's storage.
    SRVLIST* l = nullptr;
    int build(const RcGrpInfo& g, int policynum, bool local_too, AnmKind kind) {
        // For three entries this is 4 + 3 x 268 = 808 bytes, so 202 words and one spare. Assigning
        // also clears the flags and names of an earlier build.
        words.assign((4 + sizeof(SRVLIST_ENTRY) * static_cast<size_t>(policynum)) / 4 + 1, 0);
        l = reinterpret_cast<SRVLIST*>(words.data());
        for (int i = 0; i < policynum && i < static_cast<int>(g.policy.size()); ++i) {
            SRVLIST_ENTRY& e = l->list[i];
            if (int ret = rc_gmint_chgsrvname(g.policy[static_cast<size_t>(i)], e.srvname);
                ret != 0) {
                // The other kinds report any failed id lookup as RC_ERROR_SHM; a start passes on
                // the original code.
                if (kind != AnmKind::strt) return RC_ERROR_SHM;
                RCTR(1, "rc_gmint_chgsrvname() failed(pol:%d, ret:%d).", i, ret);
                return ret;
            }
            // This server is a candidate only for a start; the other choices are meant to move the
            // group away from it.
            e.target = local_too || std::strcmp(e.srvname, rc_localsrvname) != 0 ? 1 : 0;
        }
        return 0;
    }
};

// The local failover count against the object's threshold; 0 lets the choice go on.
int threshold_check(AnmKind kind, const char* grpname, int policynum, const char* obj,
                    const char* cursrv, bool* zero) {
    // The count is asked of this server, where the object failed, and not of the possible targets.
    const int code = kind == AnmKind::rsc ? RC_TALK_GET_RSC_FOCNT : RC_TALK_GET_MON_FOCNT;
    int cnt = 0;
    if (int ret = rc_gmint_talk_int(rc_localsrvname, code, obj, &cnt); ret != 0) {
        if (kind == AnmKind::rsc)
            RCTR(1, "rc_apiclw_rc_talk() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    uint32_t t = 0;
    if (int ret = rc_fo_threshold(code, obj, &t); ret != 0) {
        if (kind == AnmKind::rsc)
            RCTR(1, "rc_api_get_rsc_prop() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    // 0xFFFFFFFF stands for as many failovers as the policy has servers: 3 for a policy of three.
    const int thr = t == 0xFFFFFFFFu ? policynum : static_cast<int>(t);
    // The limits differ by one: with threshold 2 and count 2 a resource is refused while a monitor
    // may still fail over. With threshold 0 and count 0 the resource is refused and the monitor
    // passes.
    if (kind == AnmKind::rsc ? cnt < thr : cnt <= thr) return 0;
    *zero = thr == 0;
    if (thr != 0) {
        if (kind == AnmKind::rsc)
            RCTR(1, "fosrv failed(grp:%s,rsc:%s,maxfo:%d,cnt:%d).", grpname, obj, thr, cnt);
        else
            RCTR(1, "fosrv failed(grp:%s,mon:%s,sv:%s,maxfo:%d,cnt:%d).", grpname, obj, cursrv, thr,
                 cnt);
    } else if (kind == AnmKind::rsc) {
        RCTR(4, "fo threshold is zero(grp:%s,rsc:%s).", grpname, obj);
    } else {
        RCTR(4, "fo threshold is zero(grp:%s,mon:%s).", grpname, obj);
    }
    return RC_ERROR_DEST;
}

int run_sequence(const char* grpname, const RcGrpInfo& g, int policynum, AnmKind kind,
                 Candidates* c, int* count) {
    const bool local_too = kind == AnmKind::strt;
    if (int ret = c->build(g, policynum, local_too, kind); ret != 0) return ret;
    // Exclusion runs before the checks, so servers ruled out by exclusive groups do not take part
    // in their comparisons.
    if (g.exclusive != 0)
        if (int ret = rc_exclude_node_with_EXgrp(policynum, c->l, &g); ret != 0) {
            RCTR(1, "rc_exclude_node_with_EXgrp(%s) failed(ret:%#x).", grpname,
                 static_cast<unsigned>(ret));
            return ret;
        }
    *count = 0;
    int ret = rc_gmint_getnode_anm(grpname, policynum, c->l, count);
    if (g.exclusive == 1 && *count <= 0) {
        // Normal exclusion is a preference: without a free server the others are taken.
        RCTR(4, "retry(EN) rc_gmint_getnode_anm(%s)", grpname);
        // The first run has cleared flags, so the list must be built again before the retry, this
        // time without the exclusion step. Other exclusive values get no second run.
        if (int r = c->build(g, policynum, local_too, kind); r != 0) return r;
        *count = 0;
        ret = rc_gmint_getnode_anm(grpname, policynum, c->l, count);
    }
    if (ret != 0) {
        if (kind == AnmKind::mv)
            RCTR(1, "getnode_anm(%s) failed(ret:%#x).", grpname, static_cast<unsigned>(ret));
        else
            RCTR(1, "rc_gmint_getnode_anm(%s) failed(ret:%#x).", grpname,
                 static_cast<unsigned>(ret));
    }
    return ret;
}

// Lowest failover count among the candidates (ties: the earlier), as the resource and monitor
// choices pick when several servers are left.
int lowest_count(AnmKind kind, const char* obj, int policynum, const SRVLIST* l) {
    // The count is kept per server and object, so each remaining candidate is asked for its own.
    const int code = kind == AnmKind::rsc ? RC_TALK_GET_RSC_FOCNT : RC_TALK_GET_MON_FOCNT;
    int best = -1;
    int best_cnt = 0;
    for (int i = 0; i < policynum; ++i) {
        const SRVLIST_ENTRY& e = l->list[i];
        if (e.target == 0) continue;
        // For a monitor the node state is read again, and only servers that are online now are
        // asked.
        if (kind == AnmKind::mon) {
            int stat = 0;
            if (int ret = shmnm_getnodestat(e.srvname, &stat); ret != 0) {
                RCTR(1, "shmnm_getnodestat(%s) failed(%#x).", e.srvname,
                     static_cast<unsigned>(ret));
                continue;
            }
            if (stat != MOX_STATUS_ONLINE) continue;
        }
        int cnt = 0;
        if (int ret = rc_gmint_talk_int(e.srvname, code, obj, &cnt); ret != 0) {
            if (kind == AnmKind::rsc)
                RCTR(2, "rc_apiclw_rc_talk(%s, GET_RSC_FOCNT) failed(%#x).", e.srvname,
                     static_cast<unsigned>(ret));
            else
                RCTR(2, "rc_apiclw_rc_talk(%s, GET_MON_FOCNT) failed(%#x).", e.srvname,
                     static_cast<unsigned>(ret));
            // A server that does not answer is left out; if none answers the result is -1, which
            // the caller reports as no target.
            continue;
        }
        // The strict comparison keeps the earlier entry on a tie: with counts 2, 1 and 1 the
        // second server wins.
        if (best < 0 || cnt < best_cnt) {
            best = i;
            best_cnt = cnt;
        }
    }
    return best;
}

// Returns an index into the policy list, or -1 when there is no server to take.
int pick(AnmKind kind, const char* obj, int policynum, const SRVLIST* l, int count) {
    if (count == 0) return -1;
    if (kind == AnmKind::rsc || kind == AnmKind::mon) {
        // A single survivor needs no comparison, so no server is asked for its count.
        if (count == 1)
            for (int i = 0; i < policynum; ++i)
                if (l->list[i].target == 1) return i;
        return lowest_count(kind, obj, policynum, l);
    }
    if (kind == AnmKind::strt) {
        // A start takes the first remaining server in policy order.
        for (int i = 0; i < policynum; ++i)
            if (l->list[i].target == 1) return i;
        return -1;
    }
    // A move takes the next candidate after this server in policy order and wraps round. In A, B,
    // C with B local, C comes before A. If this server is not in the policy, `local` stays at the
    // end and the second loop searches the whole list.
    int local = policynum;
    for (int i = 0; i < policynum; ++i)
        if (std::strcmp(l->list[i].srvname, rc_localsrvname) == 0) {
            local = i;
            break;
        }
    for (int i = local + 1; i < policynum; ++i)
        if (l->list[i].target != 0) return i;
    for (int i = 0; i < local && i < policynum; ++i)
        if (l->list[i].target != 0) return i;
    return -1;
}

// The common course of the four choices. `srvname` must hold 256 bytes; it is written only when a
// server is chosen, and for a monitor its old content goes into the threshold trace.
int anm_choice(AnmKind kind, const char* grpname, const RcGrpInfo* g, int policynum,
               const char* obj, char* srvname) {
    Candidates c;
    bool zero = false;
    int ret = 0;
    int chosen = -1;
    if (kind == AnmKind::rsc || kind == AnmKind::mon)
        ret = threshold_check(kind, grpname, policynum, obj, kind == AnmKind::mon ? srvname : "",
                              &zero);
    if (ret == 0) {
        int count = 0;
        ret = run_sequence(grpname, *g, policynum, kind, &c, &count);
        // 0x8000045 is an ordinary outcome and gets the failure trace here. Other codes skip this
        // block, having been traced where they arose or being returned as they are.
        if (ret == 0 || ret == 0x8000045) {
            chosen = ret == 0 ? pick(kind, obj, policynum, c.l, count) : -1;
            if (chosen >= 0) {
                std::memcpy(srvname, c.l->list[chosen].srvname, 256);
                if (kind == AnmKind::strt)
                    RCTR(4, "[%s] activated on %s.", grpname, srvname);
                else
                    RCTR(4, "[%s] move to %s", grpname, srvname);
                ret = 0;
            } else {
                if (kind == AnmKind::mv)
                    RCTR(1, "mvsrv(%s) failed.", grpname);
                else if (kind == AnmKind::strt)
                    RCTR(1, "strtsrv(%s) failed.", grpname);
                else
                    RCTR(1, "fosrv(%s) failed.", grpname);
                // Having survivors but no usable pick, for example because no count could be read,
                // is reported like having no server.
                ret = 0x8000045;
            }
        }
    }
    char reason[1024] = "";
    // The list is still null when the threshold stopped the choice, so check number 0 is passed
    // then.
    rc_make_msg_anm(c.l != nullptr ? c.l->func : 0, 0, 0, ret, sizeof reason, reason);
    // A choice raises one event, success or failure, except that a zero threshold stays silent,
    // since failover is then switched off by configuration.
    if (ret == 0)
        RCEVT(rc_ev::failover_target_chosen, srvname, grpname, reason);
    else if (!zero)
        RCEVT(rc_ev::no_failover_target, grpname, reason);
    // Callers see 0x8000045 for a monitor only if the group's forcestop setting is 1; otherwise it
    // becomes RC_ERROR_DEST. This comes after the event, whose text needs the original code.
    if (kind == AnmKind::mon && ret == 0x8000045) {
        int force = 0;
        std::string key = std::string("/root/group@") + grpname + "/autonomic/forcestop";
        if (rc_get_int(key.c_str(), &force) != 0 || force != 1) ret = RC_ERROR_DEST;
    }
    return ret;
}

}  // namespace

int rc_gmint_getrscfonode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                              const char* rscname, char* srvname) {
    return anm_choice(AnmKind::rsc, grpname, grpinfo, policynum, rscname, srvname);
}

// On entry `srvname` should hold a terminated name, because it is printed when the threshold
// refuses the failover.
int rc_gmint_getmonfonode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                              const char* monname, char* srvname) {
    return anm_choice(AnmKind::mon, grpname, grpinfo, policynum, monname, srvname);
}

int rc_gmint_getmvnode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                           char* dstsrvname) {
    return anm_choice(AnmKind::mv, grpname, grpinfo, policynum, "", dstsrvname);
}

int rc_gmint_getstrtnode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                             char* srvname) {
    return anm_choice(AnmKind::strt, grpname, grpinfo, policynum, "", srvname);
}

// Returns 0 when the server passes and also when the check does not apply to the group; other
// values mean that the operation should not use this server. `skipattr` and `skipchk` each bypass
// one of the settings that can switch the check off.
int rc_gmint_checkgrp_anm(const char* grpname, const char* srvname, int skipattr, int skipchk,
                          int* foattr) {
    if (skipattr == 0) {
        const std::string key = std::string("/root/group@") + grpname + "/failover";
        int fo = 1;
        if (int ret = rc_get_int(key.c_str(), &fo); ret != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
            // An unreadable attribute counts as 1, which is not 100, so the function lets the
            // operation go on.
            fo = 1;
        }
        // Written only when the attribute is looked at; callers who skip that step keep their own
        // value, and null is accepted.
        if (foattr != nullptr) *foattr = fo;
        if (fo != 100) {
            RCTR(8, "failover attribute is not autonomic failover.");
            return 0;
        }
    }
    if (skipchk == 0) {
        const std::string key = std::string("/root/group@") + grpname + "/autonomic/precheck";
        int pre = 0;
        if (int ret = rc_get_int(key.c_str(), &pre); ret != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x), ignore.", key.c_str(),
                 static_cast<unsigned>(ret));
            pre = 0;
        }
        // Without the precheck setting, or when it cannot be read, the server passes unchecked.
        if (pre == 0) {
            RCTR(4, "[%s] not check using anm FO.", grpname);
            return 0;
        }
    }
    // One candidate: the group's own sequence decides whether that server passes.
    std::vector<int32_t> words((4 + sizeof(SRVLIST_ENTRY)) / 4 + 1, 0);
    auto* l = reinterpret_cast<SRVLIST*>(words.data());
    // A name that does not fit is refused, since cut short it could match another server.
    if (!cs::copy_field(l->list[0].srvname, srvname)) {
        RCTR(1, "[%s] server name too long. (%s)", grpname, srvname);
        return RC_ERROR_PARAM;
    }
    l->list[0].target = 1;
    int count = 0;
    // With one entry, the first check that succeeds and keeps it ends the run with 0. Checks that
    // compare servers have nobody to compare it with, so it is mainly ruled out by being offline,
    // by the black list or by unreadable monitors.
    const int ret = rc_gmint_getnode_anm(grpname, 1, l, &count);
    if (ret != 0) {
        RCTR(1, "rc_gmint_getnode_anm(%s) failed(ret:%#x).", grpname, static_cast<unsigned>(ret));
        RCTR(1, "%s is not appropriate to be activated on %s.", grpname, srvname);
        char reason[1024] = "";
        rc_make_msg_anm(l->func, 0, 0, ret, sizeof reason, reason);
        RCEVT(rc_ev::server_not_suitable, srvname, grpname, reason);
    } else {
        RCTR(4, "%s is appropriate to be activated on %s.", grpname, srvname);
    }
    return ret;
}
