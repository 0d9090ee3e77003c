// The working list that negotiation and server failover decide on: taken once from the
// segment and the configuration, then changed only by the caller's decisions.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "gmint.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "shmnm.h"

// Builds an in-memory list of groups and answers the questions a placement asks of it.
// rc_place_collect fills parallel vectors, so one index g names the same group in each, plus
// per-server counters of exclusive groups. rc_place_exclude raises those counters as groups are
// assigned, so its answers depend on earlier decisions. The flag below and rc_bootwait_end
// together gate the operations through rc_grpmgr_ready.
std::atomic<int> rc_grpmgr_iniflg{0};

bool rc_grpmgr_ready(void) {
    if (rc_grpmgr_iniflg != 0 && rc_bootwait_end != 0) return true;
    RCTR(1, "bootwait is not completed.");
    return false;
}

int rc_place_collect(RcPlace* w, bool srvdown) {
    auto query = srvdown ? rc_gmint_querygrp_exc_srvdown : rc_gmint_querygrp_exc;
    int lsize = 0, fsize = 0;
    // The first call passes no buffers and gets the two sizes; the second fills buffers cut to
    // them. fsize is in bytes, so 12 means three servers.
    if (int ret = query(nullptr, &lsize, nullptr, nullptr, &fsize); ret != 0) return ret;
    std::vector<char> list(static_cast<size_t>(lsize) + 4);
    w->en.assign(static_cast<size_t>(fsize / 4) + 1, 0);
    w->eh.assign(w->en.size(), 0);
    auto* gl = reinterpret_cast<RC_QUERYGRPEXC*>(list.data());
    if (int ret = query(gl, &lsize, w->en.data(), w->eh.data(), &fsize); ret != 0) return ret;
    w->nsrv = fsize / 4;
    const int n = gl->num;
    for (int i = 0; i < n; ++i) {
        const RC_QUERYGRPEXC_ENTRY* e = rc_querygrpexc_entry(gl, i);
        std::string g(e->grpname, strnlen(e->grpname, sizeof e->grpname));
        void* out = nullptr;
        int size = 0;
        if (int ret = rc_api_get_grp_info(g.data(), static_cast<int>(g.size()) + 1, &out, &size);
            ret != 0)
            return ret;
        MOX_GRP_INFO info{};
        std::vector<int32_t> policy;
        if (size >= static_cast<int>(sizeof info)) {
            std::memcpy(&info, out, sizeof info);
            // The ordered server ids follow the fixed part: 12 extra bytes give three ranks. A
            // shorter reply leaves info zeroed and the policy empty.
            policy.resize((static_cast<size_t>(size) - sizeof info) / 4);
            std::memcpy(policy.data(), static_cast<char*>(out) + sizeof info, policy.size() * 4);
        }
        std::free(out);
        if (info.forcestart == 1) w->forcestart = true;
        w->grp.push_back(std::move(g));
        w->mark.emplace_back(e->srvname, strnlen(e->srvname, sizeof e->srvname));
        w->info.push_back(info);
        w->policy.push_back(std::move(policy));
    }
    w->done.assign(w->grp.size(), 0);
    return 0;
}

// Returns 0 if the server may take the group, 1 if it is occupied or its id is out of range.
// Values 1 and 2 count separately: with en[2] at 0, a first group of value 1 raises it to 1 and
// the next is refused there unless forced.
int rc_place_exclude(RcPlace* w, size_t g, int id, bool force) {
    if (id < 0 || id >= w->nsrv) return 1;
    const int exclusive = static_cast<int>(w->info[g].exclusive);
    std::vector<int>* counts = exclusive == 1 ? &w->en : exclusive == 2 ? &w->eh : nullptr;
    if (exclusive == 0) return 0;
    if (counts == nullptr) {
        RCTR(1, "exclusive invalid(%d).", exclusive);
        return RC_ERROR_OTHER;
    }
    if (!force && (*counts)[static_cast<size_t>(id)] != 0) return 1;
    ++(*counts)[static_cast<size_t>(id)];
    return 0;
}

// The caller keeps rank below the policy size; it is not checked here.
int rc_place_server(const RcPlace& w, size_t g, int rank, std::string* name, int* id) {
    *id = w.policy[g][static_cast<size_t>(rank)];
    char buf[256] = "";
    if (int ret = rc_gmint_chgsrvname(*id, buf); ret != 0) return ret;
    *name = buf;
    return 0;
}

int rc_place_nodestat(const std::string& srv, int* stat) {
    if (int ret = shmnm_getnodestat(srv.c_str(), stat); ret != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return 0;
}

// -1 means the value could not be read, which callers can tell from a plain 0.
int rc_place_forcestart(const char* grpname) {
    const std::string path = std::string("/root/group@") + grpname + "/autonomic/forcestart";
    int v = 0;
    if (int ret = rc_get_int(path.c_str(), &v); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), static_cast<unsigned>(ret));
        return -1;
    }
    return v == 1 ? 1 : 0;
}
