// Whether a virtual-machine group can be migrated live. Its "vm" resources are migratable
// when their migration mask holds their machine type; a group migrates only when all its vm
// resources agree, and the caller learns whether those resources are online (a live
// migration needs them running) wherever the group is.
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "gmint.h"
#include "rc.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

int vm_param(const char* rscname, const char* item, int* value) {
    const std::string path = std::string("/root/resource/vm@") + rscname + "/parameters/" + item;
    int ret = rc_get_int(path.c_str(), value);
    if (ret != 0) RCTR(16, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
    return ret;
}

// A migratable resource counts as online only when its current server says so.
bool vm_online(const char* grpname, const char* rscname) {
    int id = -1;
    if (int ret = shmrm_getrscsv(grpname, "vm", rscname, &id); ret != 0) {
        RCTR(1, "failed to get rscsv(%s,%s,%s)", grpname, "vm", rscname);
        return false;
    }
    if (id < 0) return false;
    char srv[256] = "";
    if (int ret = rc_gmint_chgsrvname(id, srv); ret != 0) {
        RCTR(1, "rc_gmint_chgsrvname() failed(%d,%s)", ret, rscname);
        return false;
    }
    int stat = 0;
    if (std::strcmp(srv, rc_localsrvname) == 0) {
        if (int ret = shmrm_getrscstat(grpname, "vm", rscname, &stat); ret != 0) {
            RCTR(1, "shmrm_getrscstat() failed(%#x).", static_cast<unsigned>(ret));
            return false;
        }
        return stat == MOX_STATUS_ONLINE;
    }
    int node = 0;
    if (int ret = shmnm_getnodestat(srv, &node); ret != 0) {
        RCTR(1, "shmnm_getnodestat() failed(%#x).", static_cast<unsigned>(ret));
        return false;
    }
    if (node == 2) return false;
    return rc_gmint_talk_int(srv, RC_TALK_GET_RSC_STAT, rscname, &stat) == 0 &&
           stat == MOX_STATUS_ONLINE;
}

}  // namespace

int rc_gmint_checkgrp_migrate(const char* grpname, int* pmigstat) {
    *pmigstat = 1;
    char type[32] = "";
    if (int ret = rc_gmint_chggrptype(grpname, type); ret != 0) {
        RCTR(1, "rc_gmint_chggrptype(%s) failed(%d).", grpname, ret);
        return ret;
    }
    if (std::strcmp(type, "virtualmachine") != 0) {
        RCTR(1, "invalid group type(%s,%s).", grpname, type);
        return RC_ERROR_MIGRATE_TYPE;
    }
    std::vector<std::string> rscs;
    auto enum_rscs = [grpname](char* buf, int* size) { return shmrm_enumrsc(grpname, buf, size); };
    if (int ret = rc_segment_names(enum_rscs, &rscs, "shmrm_enumrsc"); ret != 0) return ret;
    if (rscs.empty()) {
        RCTR(16, "group(%s): no rsc -> migrate OK", grpname);
        return 0;
    }
    std::vector<std::string> can;
    int cannot = 0;
    for (const std::string& r : rscs) {
        char rtype[32] = "";
        if (int ret = rc_gmint_chgrsctype(r.c_str(), rtype, nullptr); ret != 0) {
            RCTR(1, "rc_gmint_chgrsctype(%s) failed(%d).", r.c_str(), ret);
            continue;
        }
        if (std::strcmp(rtype, "vm") != 0) continue;
        int vmtype = 0;
        if (vm_param(r.c_str(), "vmtype", &vmtype) != 0) continue;
        int mask = 0;
        if (vm_param(r.c_str(), "migration", &mask) != 0) mask = 0;
        const unsigned bit = static_cast<unsigned>(vmtype) % 32;
        if ((static_cast<unsigned>(mask) >> bit & 1U) != 0)
            can.push_back(r);
        else
            ++cannot;
    }
    if (cannot > 0 && !can.empty()) {
        RCTR(2, "group(%s): invalid configuration.", grpname);
        return RC_ERROR_MIGRATE_MIXED;
    }
    if (cannot > 0) {
        RCTR(2, "group(%s): no migration resource.", grpname);
        return RC_ERROR_MIGRATE_NONE;
    }
    if (can.empty()) {
        *pmigstat = 0;
        RCTR(16, "group(%s): no vm resource -> migrate OK", grpname);
        return 0;
    }
    bool all_online = true;
    for (const std::string& r : can) all_online = vm_online(grpname, r.c_str()) && all_online;
    *pmigstat = all_online ? 0 : 1;
    if (all_online)
        RCTR(16, "group(%s): migrate OK. rsc is online.", grpname);
    else
        RCTR(16, "group(%s): migrate OK. rsc is offline.", grpname);
    return 0;
}
