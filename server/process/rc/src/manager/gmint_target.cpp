// Where a group goes: the failover server after a resource or a monitor failed (the live
// peer with the lowest failover count, in policy order, exclusion considered) and the
// destination of a move (a requested one checked, or the next live server after this one
// in the policy). Groups with the autonomic or site attributes are handed to their own
// choices.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "cs_text.h"
#include "gmint.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"
#include "shmnm.h"

namespace {

// The exclusion counters per server id (normal, high).
struct Excl {
    // Both vectors are indexed by server id, not by position in the policy, so look-ups go through
    // at() with an id taken from g.policy.
    std::vector<int> en, eh;
};

// Asks twice: the call with null arrays fetches the byte size, the second fills both arrays. A
// size of 32 gives 32 / 4 + 1 = 9 zeroed slots; the extra one keeps data() pointing at real
// storage when the size is 0.
int exclusion(Excl* x) {
    int size = 0;
    if (int ret = rc_gmint_querygrp_exc(nullptr, nullptr, nullptr, nullptr, &size); ret != 0)
        return ret;
    x->en.assign(static_cast<size_t>(size / 4) + 1, 0);
    x->eh.assign(static_cast<size_t>(size / 4) + 1, 0);
    return rc_gmint_querygrp_exc(nullptr, nullptr, x->en.data(), x->eh.data(), &size);
}

// An id that is negative or past the end reads as 0, which the callers take as not excluded, so a
// server without a counter stays eligible.
int at(const std::vector<int>& v, int id) {
    return id >= 0 && static_cast<size_t>(id) < v.size() ? v[static_cast<size_t>(id)] : 0;
}

// Whether the autonomic choice serves the group; its warnings when it falls back to the plain one.
bool autonomic_ready(const char* grpname, const RcGrpInfo& g) {
    // Other failover values leave silently; the warnings below are for groups that ask for this
    // choice but have no list or no entry in it. Those end up in the plain policy search, since
    // 100 matches none of the site values either.
    if (g.failover != 100) return false;
    if (g_autonomiclist == nullptr) {
        RCTR(2, "anmlist is NULL, disabled.");
        return false;
    }
    if (rc_anm_entry(grpname) == nullptr) {
        RCTR(2, "[%s] not in anmlist, disabled.", grpname);
        return false;
    }
    return true;
}

// Writes *up on success only, so callers preset it to false. They treat a failed look-up
// differently: fonode skips that peer and goes on, while rc_gmint_getmvnode gives up with
// RC_ERROR_SHM.
int node_up(const char* name, bool* up) {
    int stat = 0;
    if (int ret = shmnm_getnodestat(name, &stat); ret != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    *up = stat == 1;
    return 0;
}

// Plain failover choice for a resource (code 5) or a monitor (code 6).
int fonode(const char* grpname, const char* objname, int code, char* srvname, const char* cursrv) {
    const bool rsc = code == RC_TALK_GET_RSC_FOCNT;
    RcGrpInfo g;
    if (int ret = rc_grp_info_read(grpname, &g); ret != 0) return ret;
    const int policynum = static_cast<int>(g.policy.size());
    char out[256] = "";
    if (autonomic_ready(grpname, g)) {
        // The monitor variant takes the current server in through the same buffer that brings the
        // answer back, hence the strcpy. It sits inside the conditional so that a resource starts
        // from an empty out.
        int ret = rsc ? rc_gmint_getrscfonode_anm(grpname, &g, policynum, objname, out)
                      : rc_gmint_getmonfonode_anm(grpname, &g, policynum, objname,
                                                  std::strcpy(out, cursrv));
        if (ret != 0) {
            if (rsc)
                RCTR(1, "rc_gmint_getrscfonode_anm() failed(rsc:%s,grp:%s,ret:%#x).", objname,
                     grpname, static_cast<unsigned>(ret));
            else
                RCTR(1, "rc_gmint_getmonfonode_anm(%s,%s) failed(%#x).", grpname, objname,
                     static_cast<unsigned>(ret));
            return ret;
        }
        // The whole buffer is copied, not just the string, so srvname must have room for 256
        // bytes.
        std::memcpy(srvname, out, sizeof out);
        return 0;
    }
    if (g.failover == 200 || g.failover == 201) {
        const int manual = g.failover == 201 ? 1 : 0;
        int ret = rsc ? rc_gmint_getrscfonode_site(grpname, &g, policynum, objname, manual, out)
                      : rc_gmint_getmonfonode_site(grpname, &g, policynum, objname, manual,
                                                   std::strcpy(out, cursrv));
        if (ret == 0) std::memcpy(srvname, out, sizeof out);
        return ret;
    }
    int local = 0;
    // This server's own count decides whether a failover is still allowed at all; the counts of
    // the peers below merely rank them. A failed query here therefore ends the choice, while a
    // failed peer query just drops that peer.
    if (int ret = rc_gmint_talk_int(rc_localsrvname, code, objname, &local); ret != 0) return ret;
    uint32_t threshold = 0;
    if (int ret = rc_fo_threshold(code, objname, &threshold); ret != 0) return ret;
    // With a threshold of 3, counts 0 to 2 go on and 3 is refused; a threshold of 0 refuses even
    // the first failover. The comparison is unsigned, so a configured -1 acts as 4294967295 and
    // ordinary counts stay below it.
    if (static_cast<uint32_t>(local) >= threshold) {
        if (rsc)
            RCTR(1, "fosrv failed(grp:%s,rsc:%s,maxfo:%d,cnt:%d).", grpname, objname,
                 static_cast<int>(threshold), local);
        else
            RCTR(1, "fosrv failed(grp:%s,mon:%s,sv:%s,maxfo:%d,cnt:%d).", grpname, objname, cursrv,
                 static_cast<int>(threshold), local);
        return RC_ERROR_DEST;
    }
    Excl x;
    if (int ret = exclusion(&x); ret != 0) return ret;
    std::string choice;
    int choice_cnt = 0;
    int choice_en = 0;
    for (int32_t id : g.policy) {
        char name[256] = "";
        // A resource caller gets the conversion's own error code, a monitor caller gets
        // RC_ERROR_SHM for the same failure.
        if (int ret = rc_gmint_chgsrvname(id, name); ret != 0) return rsc ? ret : RC_ERROR_SHM;
        if (std::strcmp(name, rc_localsrvname) == 0) continue;
        bool up = false;
        if (node_up(name, &up) != 0 || !up) continue;
        int cnt = 0;
        if (int ret = rc_gmint_talk_int(name, code, objname, &cnt); ret != 0) {
            if (rsc)
                RCTR(2, "rc_apiclw_rc_talk(%s, GET_RSC_FOCNT) failed(%#x).", name,
                     static_cast<unsigned>(ret));
            continue;
        }
        bool take = false;
        // An empty choice marks the first candidate. Under mode 0, peers with counts 2, 1, 1 in
        // policy order give the second one: it beats 2, and the third merely equals it, so the
        // earlier place in the policy wins.
        if (int ret = rc_fo_take(g.exclusive, at(x.en, id), at(x.eh, id), choice.empty(), cnt,
                                 choice_cnt, choice_en, &take);
            ret != 0)
            return ret;
        if (!take) continue;
        choice = name;
        choice_cnt = cnt;
        // Kept beside the count because mode 1 needs the normal counter of the current best to
        // settle a later tie.
        choice_en = at(x.en, id);
        RCTR(16, "fosrv candidate(%s,cnt:%d)", name, cnt);
    }
    if (choice.empty()) {
        RCTR(1, "fosrv(%s) failed.", grpname);
        return RC_ERROR_DEST;
    }
    return rc_put_srvname(srvname, choice);
}

}  // namespace

int rc_fo_take(int exclusive, int en, int eh, bool first, int cnt, int best_cnt, int best_en,
               bool* take) {
    switch (exclusive) {
        // The high counter is a hard bar: a peer with a non-zero eh is refused even when no other
        // is left, which can leave the group without a destination.
        case 2:
            *take = eh == 0 && (first || cnt < best_cnt);
            return 0;
        case 0:
            *take = first || cnt < best_cnt;
            return 0;
        // Here the normal counter just breaks ties. A peer with count 1 and en 0 replaces a best
        // with count 1 and en 2, but not a best with count 0 and en 2.
        case 1:
            *take = first || cnt < best_cnt || (cnt == best_cnt && best_en != 0 && en == 0);
            return 0;
        default:
            // *take is not written on this path, so the caller has to look at the return value
            // first.
            RCTR(1, "exclusive invalid(%d).", exclusive);
            return RC_ERROR_OTHER;
    }
}

// The limit of a resource is a member of its common record, which is allocated by the call and
// freed here once the value is copied out. The limit of a monitor comes from the configuration.
int rc_fo_threshold(int code, const char* objname, uint32_t* threshold) {
    if (code == RC_TALK_GET_RSC_FOCNT) {
        void* out = nullptr;
        int size = 0;
        if (int ret = rc_api_get_rsccom_core(objname, &out, &size); ret != 0) return ret;
        *threshold = static_cast<uint32_t>(static_cast<MOX_RSC_COMMON*>(out)->actfo);
        std::free(out);
        return 0;
    }
    char type[32] = "";
    if (int ret = rc_gmint_chgmontype(objname, type); ret != 0) return ret;
    // Type and name are joined by "@": type t1 and monitor m1 give
    // /root/monitor/t1@m1/emergency/threshold/fo.
    std::string key =
        std::string("/root/monitor/") + type + "@" + objname + "/emergency/threshold/fo";
    // Return code 4 is accepted below, so a read that ends that way without storing a value leaves
    // a limit of 1.
    int v = 1;
    int ret = rc_get_int(key.c_str(), &v);
    if (ret != 0 && ret != 4) return RC_ERROR_XML;
    *threshold = static_cast<uint32_t>(v);
    return 0;
}

// Clearing srvname first means a failed choice leaves an empty name. The empty current server
// passed on has no effect, as fonode reads cursrv for monitors only.
int rc_gmint_getrscfonode(const char* grpname, const char* rscname, char* srvname) {
    srvname[0] = '\0';
    return fonode(grpname, rscname, RC_TALK_GET_RSC_FOCNT, srvname, "");
}

int rc_gmint_getmonfonode(const char* grpname, const char* monname, char* srvname,
                          unsigned int opt) {
    if (monname == nullptr) return RC_ERROR_NAME;
    char out[256] = "";
    // srvname brings the current server in and takes the choice out. The old name is saved here
    // and results are gathered in out, so a failed choice leaves the caller's name as it was.
    std::string cur(srvname, strnlen(srvname, 256));
    // This option bypasses fonode, so neither the threshold nor the peer counts are looked at in
    // this function.
    if ((opt & 0x20) != 0) {
        RcGrpInfo g;
        if (int ret = rc_grp_info_read(grpname, &g); ret != 0) return ret;
        std::memcpy(out, cur.c_str(), cur.size() + 1);
        if (int ret = rc_gmint_getmonfonode_outsite(grpname, &g, static_cast<int>(g.policy.size()),
                                                    monname, out);
            ret != 0) {
            RCTR(1, "rc_gmint_getmonfonode_outsite(%s,%s) failed(%#x).", grpname, monname,
                 static_cast<unsigned>(ret));
            return ret;
        }
        std::memcpy(srvname, out, sizeof out);
        return 0;
    }
    int ret = fonode(grpname, monname, RC_TALK_GET_MON_FOCNT, out, cur.c_str());
    if (ret == 0) std::memcpy(srvname, out, sizeof out);
    return ret;
}

int rc_gmint_getmvnode(const char* grpname, char* srvname, const char* errsrvname) {
    RcGrpInfo g;
    if (int ret = rc_grp_info_read(grpname, &g); ret != 0) return ret;
    if (autonomic_ready(grpname, g)) {
        char out[256] = "";
        if (int ret = rc_gmint_getmvnode_anm(grpname, &g, static_cast<int>(g.policy.size()), out);
            ret != 0) {
            RCTR(1, "getmvnode_anm(%s) failed(ret:%#x).", grpname, static_cast<unsigned>(ret));
            return ret;
        }
        std::memcpy(srvname, out, sizeof out);
        return 0;
    }
    Excl x;
    if (int ret = exclusion(&x); ret != 0) return ret;
    // A name already in srvname is checked rather than chosen: it must be another server and a
    // member of the policy. A return of 0 then means it is accepted and left unchanged.
    if (srvname[0] != '\0') {
        if (std::strcmp(srvname, rc_localsrvname) == 0) return RC_ERROR_DEST;
        for (int32_t id : g.policy) {
            char name[256] = "";
            if (rc_gmint_chgsrvname(id, name) != 0) return RC_ERROR_SHM;
            if (std::strcmp(name, srvname) != 0) continue;
            // Only mode 2 can refuse a policy member here; modes 0 and 1 accept it whatever its
            // counters say.
            return g.exclusive == 2 && at(x.eh, id) != 0 ? RC_ERROR_DEST : 0;
        }
        return RC_ERROR_DEST;
    }
    const size_t n = g.policy.size();
    // The value n stands for "this server is not in the policy" and changes the modulus of the
    // search below.
    size_t local = n;
    for (size_t i = 0; i < n; ++i) {
        char name[256] = "";
        if (rc_gmint_chgsrvname(g.policy[i], name) != 0) return RC_ERROR_SHM;
        if (std::strcmp(name, rc_localsrvname) == 0) {
            local = i;
            break;
        }
    }
    for (size_t k = 1; k <= n; ++k) {
        // Walks the policy as a ring starting after this server. With n = 3 and local = 1 the
        // indexes are 2, 0, 1, the last being skipped as local. With local = 3 the modulus becomes
        // 4, which gives 0, 1, 2 and never the out-of-range index 3.
        const size_t i = (local + k) % (n + (local == n ? 1 : 0));
        if (i == local) continue;
        const int32_t id = g.policy[i];
        char name[256] = "";
        if (rc_gmint_chgsrvname(id, name) != 0) return RC_ERROR_SHM;
        bool up = false;
        if (node_up(name, &up) != 0) return RC_ERROR_SHM;
        if (!up) continue;
        // In mode 1 a non-zero normal counter rules a server out here, whereas rc_fo_take uses it
        // just to break ties.
        if (g.exclusive == 1 && at(x.en, id) != 0) continue;
        if (g.exclusive == 2 && at(x.eh, id) != 0) continue;
        // Tested per live server, so an invalid value goes unreported when no peer is up and the
        // search ends in RC_ERROR_DEST.
        if (g.exclusive < 0 || g.exclusive > 2) {
            RCTR(1, "exclusive invalid(%d).", g.exclusive);
            return RC_ERROR_OTHER;
        }
        // A non-null result from blkstrcmp drops the server, and the walk goes on to the next one;
        // a null errsrvname turns this test off.
        if (errsrvname != nullptr && blkstrcmp(const_cast<char*>(errsrvname), name) != nullptr)
            continue;
        cs::copy_field(srvname, 256, name);
        return 0;
    }
    RCTR(1, "fosrv(%s) failed.", grpname);
    return RC_ERROR_DEST;
}
