// Site failover: a group stays in the site (server group) of the server it ran on and leaves
// it only when no server there can take it; the outside-site monitor choice does the reverse.
// The site check tells whether this server may take a group from a given server.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/talk_records.h"
#include "cs_text.h"
#include "gmint.h"
#include "gmthrd.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

// One policy server during a choice. Entries keep the policy order, and an unusable server has
// target cleared instead of being erased, so that order can settle ties and first-match searches.
// The id is kept because the exclusion flags of the outside-site choice are indexed by it.
struct SiteEntry {
    std::string srvname;
    int id = -1;
    bool target = false;
};

using Names = std::vector<std::string>;

bool has(const Names& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// Policy servers, this server a candidate only when `local_too`; then liveness.
int site_candidates(const RcGrpInfo& g, int policynum, bool local_too, bool outsite,
                    std::vector<SiteEntry>* list) {
    list->clear();
    // Both bounds apply: with policynum 5 and three stored ids, three entries are read.
    for (int i = 0; i < policynum && i < static_cast<int>(g.policy.size()); ++i) {
        SiteEntry e;
        e.id = g.policy[static_cast<size_t>(i)];
        char name[256] = "";
        // An id without a server name fails the whole choice, unlike an unreadable host state
        // below, which only rules out that one server.
        if (rc_gmint_chgsrvname(e.id, name) != 0) return RC_ERROR_SHM;
        e.srvname = name;
        // The local server stays in the list even when it can't be chosen. Only
        // rc_gmint_getstrtnode_site passes local_too as true; the failover choices look for
        // another server.
        e.target = local_too || e.srvname != rc_localsrvname;
        list->push_back(e);
    }
    for (SiteEntry& e : *list) {
        int stat = 0;
        if (int ret = shmnm_getnodestat(e.srvname.c_str(), &stat); ret != 0) {
            if (outsite)
                RCTR(1, "shmnm_getnodestat(%s) failed(ret:%#x).", e.srvname.c_str(),
                     static_cast<unsigned>(ret));
            else
                RCTR(1, "shmnm_getnodestat() failed(srv:%s, ret:%#x).", e.srvname.c_str(),
                     static_cast<unsigned>(ret));
            e.target = false;
        } else if (stat == MOX_STATUS_OFFLINE) {
            e.target = false;
        }
    }
    return 0;
}

// The first of the group's server groups holding `srv`: its name and servers ("" if none).
int site_of(const Names& svgs, const char* srv, std::string* site, Names* members,
            const char* grpname_for_outsite) {
    site->clear();
    for (const std::string& svg : svgs) {
        // Each pass refills members, so on a match it holds the servers of that very group. When
        // srv is in several groups, the order of svgs decides.
        if (int ret = rc_enum_srvgrp_srv(svg.c_str(), members); ret != 0) {
            if (grpname_for_outsite != nullptr)
                RCTR(1, "[%s] rc_api_enum_srvgrp_srv(%s) failed(ret:%#x).", grpname_for_outsite,
                     svg.c_str(), static_cast<unsigned>(ret));
            else
                RCTR(1, "rc_api_enum_srvgrp_srv() failed(ret:%#x).", static_cast<unsigned>(ret));
            return ret;
        }
        if (has(*members, srv)) {
            *site = svg;
            return 0;
        }
    }
    // Without this, the servers of the last group read would remain and look like members of a
    // site that was not found.
    members->clear();
    return 0;
}

// Lowest failover count over the entries `ok` accepts (ties: the earlier one); -1 if none.
template <class Accept>
int lowest(int code, const char* obj, const std::vector<SiteEntry>& list, Accept ok) {
    int best = -1;
    int best_cnt = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        // The filter comes before the query, so servers that are offline or outside the wanted
        // site are not asked for their count.
        if (!list[i].target || !ok(list[i])) continue;
        int cnt = 0;
        // The count is asked of each candidate by name. One that fails to answer is left out of
        // the comparison, and if none answers the result stays -1.
        if (int ret = rc_gmint_talk_int(list[i].srvname.c_str(), code, obj, &cnt); ret != 0) {
            if (code == RC_TALK_GET_RSC_FOCNT)
                RCTR(2, "rc_apiclw_rc_talk(%s, GET_RSC_FOCNT) failed(%#x).",
                     list[i].srvname.c_str(), static_cast<unsigned>(ret));
            else
                RCTR(2, "rc_apiclw_rc_talk(%s, GET_MON_FOCNT) failed(%#x).",
                     list[i].srvname.c_str(), static_cast<unsigned>(ret));
            continue;
        }
        // The strict comparison keeps the earlier entry on a tie: counts 2, 1, 1 give index 1.
        if (best < 0 || cnt < best_cnt) {
            best = static_cast<int>(i);
            best_cnt = cnt;
        }
    }
    return best;
}

// The local failover count against the threshold (-1: the policy size); messages only when
// the threshold is reached.
int site_threshold(int code, const char* grpname, int policynum, const char* obj,
                   const char* cursrv) {
    int cnt = 0;
    if (int ret = rc_gmint_talk_int(rc_localsrvname, code, obj, &cnt); ret != 0) return ret;
    uint32_t t = 0;
    if (int ret = rc_fo_threshold(code, obj, &t); ret != 0) return ret;
    const int thr = t == 0xFFFFFFFFu ? policynum : static_cast<int>(t);
    const bool rsc = code == RC_TALK_GET_RSC_FOCNT;
    // The two kinds differ at the limit itself. With threshold 2 and count 2 a resource is
    // refused, while a monitor may still fail over; at count 3 both are refused.
    if (rsc ? cnt < thr : cnt <= thr) return 0;
    if (rsc)
        RCTR(1, "fosrv failed(grp:%s,rsc:%s,maxfo:%d,cnt:%d).", grpname, obj, thr, cnt);
    else
        RCTR(1, "fosrv failed(grp:%s,mon:%s,sv:%s,maxfo:%d,cnt:%d).", grpname, obj, cursrv, thr,
             cnt);
    return RC_ERROR_DEST;
}

// Checks the local threshold first, then takes the live policy server with the lowest failover
// count inside the local server's site, and only after that looks at all candidates. For a
// monitor, srvname is also read on entry, as the current server in the threshold message, before
// the choice overwrites it.
int fonode_site(int code, const char* grpname, const RcGrpInfo* g, int policynum, const char* obj,
                int manual, char* srvname) {
    const bool rsc = code == RC_TALK_GET_RSC_FOCNT;
    if (int ret = site_threshold(code, grpname, policynum, obj, srvname); ret != 0) return ret;
    std::vector<SiteEntry> list;
    if (int ret = site_candidates(*g, policynum, false, false, &list); ret != 0) return ret;
    Names svgs;
    if (int ret = rc_enum_grp_srvgrp(grpname, &svgs); ret != 0) {
        RCTR(1, "rc_api_enum_grp_srvgrp() failed(ret:%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    // Only a resource needs a server group here. A monitor goes on with an empty site, which the
    // filter below treats as no restriction.
    if (rsc && svgs.empty()) {
        RCTR(1, "[%s] not belong to any svg, error.", grpname);
        return RC_ERROR_DEST;
    }
    std::string site;
    Names members;
    if (int ret = site_of(svgs, rc_localsrvname, &site, &members, nullptr); ret != 0) return ret;
    if (!site.empty()) RCTR(4, "%s belongs to %s", rc_localsrvname, site.c_str());
    // An empty site accepts every target, so a local server found in none of the group's server
    // groups leads to a choice among all live candidates.
    int best = lowest(code, obj, list,
                      [&](const SiteEntry& e) { return site.empty() || has(members, e.srvname); });
    if (best >= 0) {
        if (int ret = rc_put_srvname(srvname, list[static_cast<size_t>(best)].srvname); ret != 0)
            return ret;
        RCTR(4, "[%s] activated on %s.", grpname, srvname);
        RCEVT(rc_ev::site_server_chosen, srvname, site.c_str(), grpname);
        return 0;
    }
    // With manual equal to 1 the group may not leave its site automatically: the event is raised
    // and the caller gets RC_ERROR_DEST instead of a server.
    if (manual == 1) {
        RCTR(2, "can not find FO dest for %s in %s.", grpname, site.c_str());
        RCEVT(rc_ev::no_failover_target_in_site, grpname, site.c_str());
        return RC_ERROR_DEST;
    }
    RCTR(4, "try to find FO dest in all servers.");
    // The whole list is searched again without the site filter. Site members either were no
    // targets or gave no count in the first pass, so the choice normally falls on a server
    // elsewhere.
    best = lowest(code, obj, list, [](const SiteEntry&) { return true; });
    if (best < 0) {
        RCTR(1, "fosrv(%s) failed.", grpname);
        return RC_ERROR_DEST;
    }
    if (int ret = rc_put_srvname(srvname, list[static_cast<size_t>(best)].srvname); ret != 0)
        return ret;
    RCTR(4, "[%s] activated on %s.", grpname, srvname);
    RCEVT(rc_ev::server_outside_site_chosen, srvname, site.c_str(), grpname);
    return 0;
}

}  // namespace

int rc_gmint_getrscfonode_site(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                               const char* rscname, int manual, char* srvname) {
    return fonode_site(RC_TALK_GET_RSC_FOCNT, grpname, grpinfo, policynum, rscname, manual,
                       srvname);
}

int rc_gmint_getmonfonode_site(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                               const char* monname, int manual, char* srvname) {
    return fonode_site(RC_TALK_GET_MON_FOCNT, grpname, grpinfo, policynum, monname, manual,
                       srvname);
}

// Unlike fonode_site, this choice has no second pass: servers of the local site are struck out,
// and if no other server qualifies the result is RC_ERROR_DEST. It also weighs the group's
// exclusive setting against what runs on each candidate.
int rc_gmint_getmonfonode_outsite(const char* grpname, const RcGrpInfo* g, int policynum,
                                  const char* monname, char* srvname) {
    if (int ret = site_threshold(RC_TALK_GET_MON_FOCNT, grpname, policynum, monname, srvname);
        ret != 0)
        return ret;
    int flagsize = 0;
    // The first call passes null arrays and serves only to learn the size in bytes; the second one
    // fills arrays made to that size.
    if (int ret = rc_gmint_querygrp_exc(nullptr, nullptr, nullptr, nullptr, &flagsize); ret != 0)
        return ret;
    // Four bytes make one flag, and one spare element is added: a size of 16 gives 5 elements, and
    // a size of 0 still gives a vector that is not empty.
    std::vector<int> en(static_cast<size_t>(flagsize / 4) + 1, 0);
    std::vector<int> eh(en.size(), 0);
    if (int ret = rc_gmint_querygrp_exc(nullptr, nullptr, en.data(), eh.data(), &flagsize);
        ret != 0)
        return ret;
    std::vector<SiteEntry> list;
    if (int ret = site_candidates(*g, policynum, false, true, &list); ret != 0) return ret;
    Names svgs;
    if (int ret = rc_enum_grp_srvgrp(grpname, &svgs); ret != 0) {
        RCTR(1, "[%s] rc_api_enum_grp_srvgrp() failed(ret:%#x).", grpname,
             static_cast<unsigned>(ret));
        return ret;
    }
    std::string site;
    // Without server groups, or with the local server in none of them, nothing is struck out, and
    // the choice runs over all live policy servers other than this one.
    if (svgs.empty()) {
        RCTR(4, "[%s] no srvgrp, sitefo disabled.", grpname);
    } else {
        Names members;
        if (int ret = site_of(svgs, rc_localsrvname, &site, &members, grpname); ret != 0)
            return ret;
        if (site.empty()) {
            RCTR(1, "[%s] %s in svg?, sitefo disabled.", grpname, rc_localsrvname);
        } else {
            RCTR(4, "[%s] sv:%s,svg:%s", grpname, rc_localsrvname, site.c_str());
            for (SiteEntry& e : list)
                if (has(members, e.srvname)) e.target = false;
        }
    }
    // An id outside the array reads as flag 0 instead of reaching past its end.
    auto at = [](const std::vector<int>& v, int id) {
        return id >= 0 && static_cast<size_t>(id) < v.size() ? v[static_cast<size_t>(id)] : 0;
    };
    int best = -1;
    int best_cnt = 0;
    int best_en = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].target) continue;
        int cnt = 0;
        if (int ret =
                rc_gmint_talk_int(list[i].srvname.c_str(), RC_TALK_GET_MON_FOCNT, monname, &cnt);
            ret != 0) {
            RCTR(2, "rc_apiclw_rc_talk(%s, GET_MON_FOCNT) failed(%#x).", list[i].srvname.c_str(),
                 static_cast<unsigned>(ret));
            continue;
        }
        bool take = false;
        // The argument best < 0 marks the first candidate, for which best_cnt and best_en hold no
        // real values yet. A nonzero result ends the whole choice, since the exclusive value is
        // the same for every candidate.
        if (rc_fo_take(g->exclusive, at(en, list[i].id), at(eh, list[i].id), best < 0, cnt,
                       best_cnt, best_en, &take) != 0) {
            RCTR(1, "[%s] exclusive invalid(%d).", grpname, g->exclusive);
            return RC_ERROR_OTHER;
        }
        if (!take) continue;
        // These three must change together, because the next candidate is compared with the count
        // and flag of the current best.
        best = static_cast<int>(i);
        best_cnt = cnt;
        best_en = at(en, list[i].id);
    }
    if (best < 0) {
        RCTR(1, "fosrv(%s) failed.", grpname);
        return RC_ERROR_DEST;
    }
    if (int ret = rc_put_srvname(srvname, list[static_cast<size_t>(best)].srvname); ret != 0)
        return ret;
    RCTR(4, "[%s] FO to %s.", grpname, srvname);
    // The event speaks of a site, so a group without server groups raises none.
    if (!svgs.empty()) RCEVT(rc_ev::server_outside_site_chosen, srvname, site.c_str(), grpname);
    return 0;
}

// Picks by policy order, not by failover count, and starts from the site of the server that last
// held the group, not from the local server's site.
int rc_gmint_getstrtnode_site(const char* grpname, const RcGrpInfo* g, int policynum, int manual,
                              char* srvname) {
    std::vector<SiteEntry> list;
    if (int ret = site_candidates(*g, policynum, true, false, &list); ret != 0) return ret;
    Names svgs;
    if (int ret = rc_enum_grp_srvgrp(grpname, &svgs); ret != 0) {
        RCTR(1, "rc_api_enum_grp_srvgrp() failed(ret:%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    // Used when there is no site to keep to. It names this server without consulting the candidate
    // list, and srvname must have room for 256 bytes.
    auto local = [&] {
        cs::copy_field(srvname, 256, rc_localsrvname);
        return 0;
    };
    if (svgs.empty()) {
        RCTR(4, "%s not belong to any svg, sitefo disabled.", grpname);
        return local();
    }
    char prev[256] = "";
    if (int ret = shmrm_getgrpsv(grpname, prev); ret != 0) return ret;
    RCTR(4, "%s was running on %s", grpname, prev);
    // Both forms mean that no previous server is known, so no site can be derived and the group
    // starts here.
    if (prev[0] == '\0' || std::strcmp(prev, "???") == 0) {
        RCTR(4, "prev grpsv is NOINIT or NULL, then start up %s on %s", grpname, rc_localsrvname);
        return local();
    }
    std::string site;
    Names members;
    if (int ret = site_of(svgs, prev, &site, &members, nullptr); ret != 0) return ret;
    if (site.empty()) {
        RCTR(2, "%s not belong to any svg, sitefo disabled.", prev);
        return local();
    }
    // The site outranks the policy order. With policy s3, s1, s2, a group that ran on s1 in a site
    // of s1 and s2, and s1 offline, s2 is chosen although s3 comes first.
    for (const SiteEntry& e : list)
        if (e.target && has(members, e.srvname)) {
            if (int ret = rc_put_srvname(srvname, e.srvname); ret != 0) return ret;
            RCTR(4, "[%s] activated on %s.", grpname, srvname);
            RCEVT(rc_ev::site_server_chosen, srvname, site.c_str(), grpname);
            return 0;
        }
    if (manual == 1) {
        RCTR(2, "can not find FO dest for %s in %s.", grpname, site.c_str());
        RCEVT(rc_ev::no_failover_target_in_site, grpname, site.c_str());
        return RC_ERROR_DEST;
    }
    RCTR(4, "try to find FO dest in all servers.");
    // The loop above found no live candidate in the site, so the first target here lies outside
    // it.
    for (const SiteEntry& e : list)
        if (e.target) {
            if (int ret = rc_put_srvname(srvname, e.srvname); ret != 0) return ret;
            RCTR(4, "[%s] activated on %s.", grpname, srvname);
            RCEVT(rc_ev::server_outside_site_chosen, srvname, site.c_str(), grpname);
            return 0;
        }
    RCTR(1, "can not find FO dest.");
    return RC_ERROR_DEST;
}

// Returns 0 when this server may take the group and RC_ERROR_DEST when it lies outside the site of
// grpsrvname. Where no site can be determined, the check does not restrict anything and also gives
// 0.
int rc_gmint_checkgrp_site(const char* grpname, const char* grpsrvname) {
    Names svgs;
    if (int ret = rc_enum_grp_srvgrp(grpname, &svgs); ret != 0) {
        RCTR(1, "rc_api_enum_grp_srvgrp() failed(ret:%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    if (svgs.empty()) {
        RCTR(4, "%s does not belong to any server group, site failover is disabled.", grpname);
        return 0;
    }
    Names members;
    auto list = [&](const std::string& svg) {
        int ret = rc_enum_srvgrp_srv(svg.c_str(), &members);
        if (ret != 0)
            RCTR(1, "rc_api_enum_srvgrp_srv() failed(ret:%#x).", static_cast<unsigned>(ret));
        return ret;
    };
    std::string site;
    for (const std::string& svg : svgs) {
        if (int ret = list(svg); ret != 0) return ret;
        for (const std::string& m : members) RCTR(4, "%s belongs to %s.", m.c_str(), svg.c_str());
        // The first server group holding grpsrvname becomes the site, and later groups are not
        // examined even if they hold it as well.
        if (has(members, grpsrvname)) {
            site = svg;
            RCTR(4, "%s belogns to %s", grpsrvname, svg.c_str());
            break;
        }
    }
    if (site.empty()) {
        RCTR(2, "%s does not belong to any server group, site failover is disabled.", grpsrvname);
        return 0;
    }
    if (int ret = list(site); ret != 0) return ret;
    // With s1 and s2 in the site and the group coming from s1, the check passes on s2 and fails on
    // s3.
    if (has(members, rc_localsrvname)) return 0;
    RCTR(4, "can not failback %s.", grpname);
    return RC_ERROR_DEST;
}
