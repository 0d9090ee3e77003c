// The autonomic list: for every group with the autonomic failover attribute, its checks in
// priority order and its black-list monitors and monitor groups. Built once at start-up.
#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cs_text.h"
#include "gmint.h"
#include "rc.h"
#include "rc_side.h"
#include "rc_util.h"

// Turns the settings of each group into one table, g_autonomiclist, which rc_anm_entry searches by
// group name. rc_make_autonomiclist picks the groups through rc_make_grplist, then asks
// rc_make_funclist for the checks of each and, if the black list is among them, rc_make_monlist
// for its monitors. A group whose parts cannot be read stays in the table with those parts empty;
// the build fails only if the groups cannot be listed or the table cannot be allocated. The table
// owns its arrays, and entries handed out point into it, so none may be used after
// rc_free_autonomiclist.
AUTONOMIC_LIST* g_autonomiclist = nullptr;

namespace {

std::string grp_key(const char* grpname, const char* rest) {
    return std::string("/root/group@") + grpname + rest;
}

// After a failed read def is returned, not what rc_get_int may have left in v.
int read_int(const std::string& key, int def) {
    int v = def;
    if (int ret = rc_get_int(key.c_str(), &v); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
        return def;
    }
    return v;
}

// A comma-separated text setting; its read failure is the result.
int read_names(const std::string& key, std::vector<std::string>* names) {
    names->clear();
    char buf[4096] = "";
    if (int ret = rc_get_str(key.c_str(), buf, sizeof buf); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
        return ret;
    }
    // Empty parts are kept: "a,,b" gives three names and an empty setting gives one empty name. On
    // success the list is therefore never empty, and rc_make_funclist takes its number of priority
    // slots from this count.
    std::string all(buf);
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        // Without a further comma the length is npos, which substr takes as the rest of the text.
        names->push_back(all.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return 0;
}

// At least one element is requested, because calloc may return null for a size of zero and null
// must mean failure here. The callers rely on the zeroed memory for null pointers and zero counts
// in entries they have not filled, and release it with std::free.
template <class T>
T* alloc_array(size_t n) {
    auto* p = static_cast<T*>(std::calloc(n > 0 ? n : 1, sizeof(T)));
    if (p == nullptr)
        RCTR(1, "calloc(%d, %d) failed(%d).", static_cast<int>(n), static_cast<int>(sizeof(T)),
             errno);
    return p;
}

// Taking the field as an array reference lets only 32-byte fields compile here.
void copy32(char (&dst)[32], const std::string& src) {
    cs::copy_field(dst, src.c_str());
}

// Accepts a half-built list: entries not reached yet hold a null pointer from calloc, which free
// ignores. num must not exceed the number of entries allocated.
void free_mongrps(MONGRP_LIST* list, int num) {
    for (int i = 0; list != nullptr && i < num; ++i) std::free(list[i].grpmonlist);
    std::free(list);
}

// Reads g_autonomiclist without a null test, so the list must be set before this is called.
void log_list() {
    const AUTONOMIC_LIST* l = g_autonomiclist;
    RCTR_EX(4, "autonomiclist {");
    RCTR_EX(4, "  grpnum: %d", l->grpnum);
    for (int i = 0; i < l->grpnum; ++i) {
        const AUTONOMIC_FUNC& f = l->func[i];
        RCTR_EX(4, "  --------------");
        RCTR_EX(4, "  grpname[%d]  : %s", i, l->grplist[i].grpname);
        RCTR_EX(4, "  funcnum      : %d", f.funcnum);
        RCTR_EX(4, "  blacklist_use: %d", f.blacklist_use);
        RCTR_EX(4, "  monnum       : %d", f.monnum);
        for (int m = 0; m < f.monnum; ++m)
            RCTR_EX(4, "  func[%d].monlist[%d]: %s", i, m, f.monlist[m].monname);
        RCTR_EX(4, "  mongrpnum    : %d", f.mongrpnum);
        for (int g = 0; g < f.mongrpnum; ++g)
            for (int m = 0; m < f.mongrplist[g].grpmonnum; ++m)
                RCTR_EX(4, "  func[%d].mongrplist[%d].grpmonlist[%d]: %s", i, g, m,
                        f.mongrplist[g].grpmonlist[m].monname);
        RCTR_EX(4, "  forcefo      : %d", f.forcefo);
        RCTR_EX(4, "  srvgrpfo     : %d", f.srvgrpfo);
    }
    RCTR_EX(4, "}");
}

}  // namespace

// A return of 0 with *num at 0 and a null list means that no group qualifies, which is not an
// error. Otherwise the list belongs to the caller.
int rc_make_grplist(GRP_LIST** list, int* num) {
    *list = nullptr;
    *num = 0;
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    if (groups.empty()) {
        RCTR(4, "there is no group.");
        return 0;
    }
    std::vector<std::string> anm;
    for (const std::string& g : groups) {
        std::string key = grp_key(g.c_str(), "/failover");
        int v = 0;
        if (int ret = rc_get_int(key.c_str(), &v); ret != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
            // A group whose setting cannot be read is left out, and the others are still
            // considered.
            continue;
        }
        if (v == 100) anm.push_back(g);
    }
    if (anm.empty()) {
        RCTR(8, "there is no group that uses autonomic failover.");
        return 0;
    }
    GRP_LIST* l = alloc_array<GRP_LIST>(anm.size());
    if (l == nullptr) return RC_ERROR_ALLOC;
    for (size_t i = 0; i < anm.size(); ++i) copy32(l[i].grpname, anm[i]);
    *list = l;
    *num = static_cast<int>(anm.size());
    return 0;
}

// The priority is the index into the list. With "grpstat,monstat" at priorities 1 and 0, slot 0
// holds the monstat check and slot 1 the grpstat check. *num counts slots, not checks, so a reader
// must expect a null func in between. *blacklist is only ever set to 1 here, so the caller has to
// clear it first.
int rc_make_funclist(const char* grpname, FUNC_LIST** list, int* num, int* blacklist) {
    *list = nullptr;
    *num = 0;
    std::vector<std::string> names;
    if (int ret = read_names(grp_key(grpname, "/autonomic/functypelist"), &names); ret != 0)
        return ret;
    const int slots = static_cast<int>(names.size());
    FUNC_LIST* l = alloc_array<FUNC_LIST>(names.size());
    if (l == nullptr) return RC_ERROR_ALLOC;
    bool any = false;
    for (const std::string& n : names) {
        std::string key = grp_key(grpname, ("/autonomic/functype/" + n + "/priority").c_str());
        int prio = -1;
        if (int ret = rc_get_int(key.c_str(), &prio); ret != 0) {
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
            continue;
        }
        // With two names only the priorities 0 and 1 have a slot; a type outside that range is
        // dropped.
        if (prio < 0 || prio >= slots) continue;
        RC_ANM_CHECK fn = nullptr;
        if (n == "blacklist") {
            fn = rc_gmint_check_blacklist;
            *blacklist = 1;
        } else if (n == "monstat") {
            fn = rc_gmint_check_monstat;
        } else if (n == "grpstat") {
            fn = rc_gmint_check_grpstat;
        } else if (n == "srvgrp") {
            // srvgrp and sra must be switched on by their own use setting besides being listed;
            // otherwise fn stays null and the slot is empty.
            if (read_int(grp_key(grpname, "/autonomic/functype/srvgrp/use"), 0) == 1)
                fn = rc_gmint_check_srvgrp;
        } else if (n == "sra") {
            if (read_int(grp_key(grpname, "/autonomic/functype/sra/use"), 0) == 1) {
                fn = rc_gmint_check_by_sra;
                // Tells rc_make_autonomiclist to allocate g_rscdata after the groups are done.
                g_srause = 1;
            }
        } else {
            RCTR(1, "autonomic func type is invalid.");
        }
        // Types with the same priority share one slot, and the one later in the list decides what
        // it holds.
        l[prio].func = fn;
        if (fn != nullptr) RCTR(8, "type: %s, priority: %d", n.c_str(), prio);
    }
    // If no slot holds a check, *num is 0 but the list is still handed over, so the caller has to
    // free it in that case too.
    for (int i = 0; i < slots; ++i) any = any || l[i].func != nullptr;
    *list = l;
    *num = any ? slots : 0;
    return 0;
}

// Gathers single monitors by type first and monitor groups second. An error in the second part
// also releases the result of the first, so after a failure the pointers are null and the counts
// 0. On success the caller owns both lists, and either may be empty.
int rc_make_monlist(const char* grpname, MON_LIST** mons, int* monnum, MONGRP_LIST** mongrps,
                    int* mongrpnum) {
    *mons = nullptr;
    *monnum = 0;
    *mongrps = nullptr;
    *mongrpnum = 0;
    std::vector<std::string> types;
    if (int ret = read_names(grp_key(grpname, "/autonomic/functype/blacklist/target"), &types);
        ret != 0)
        return ret;
    std::vector<std::string> names;
    for (const std::string& t : types) {
        std::vector<std::string> of_type;
        // A type that has no monitors or cannot be listed is passed over, and the remaining types
        // still count.
        if (rc_enum_names(("/root/monitor/" + t).c_str(), &of_type) != 0 || of_type.empty()) {
            RCTR(8, "%s monitor resources are not found.", t.c_str());
            continue;
        }
        names.insert(names.end(), of_type.begin(), of_type.end());
    }
    if (names.empty()) {
        RCTR(8, "monitor resources are not found.");
    } else {
        MON_LIST* m = alloc_array<MON_LIST>(names.size());
        if (m == nullptr) return RC_ERROR_ALLOC;
        for (size_t i = 0; i < names.size(); ++i) copy32(m[i].monname, names[i]);
        *mons = m;
        *monnum = static_cast<int>(names.size());
    }
    const std::string base = grp_key(grpname, "/autonomic/functype/blacklist/targetgrp");
    std::vector<std::string> grps;
    int ret = rc_enum_names(base.c_str(), &grps);
    // A result of 4 is treated like an empty list: having no monitor groups is valid, and the
    // monitors found above are kept.
    if (ret == 4 || (ret == 0 && grps.empty())) {
        RCTR(8, "monitor groups are not found.");
        return 0;
    }
    if (ret != 0) {
        RCTR(1, "xmllib_enum_value(%s) failed(%#x).", base.c_str(), static_cast<unsigned>(ret));
    } else {
        MONGRP_LIST* g = alloc_array<MONGRP_LIST>(grps.size());
        if (g == nullptr) ret = RC_ERROR_ALLOC;
        for (size_t q = 0; ret == 0 && q < grps.size(); ++q) {
            // Groups are addressed by position, not by the names in grps: three groups are read
            // from targetgrp@0 to targetgrp@2.
            std::string key = base + "@" + std::to_string(q) + "/rsc";
            std::vector<std::string> rscs;
            int r = rc_enum_names(key.c_str(), &rscs);
            if (r == 4 || (r == 0 && rscs.empty())) {
                RCTR(8, "monitor groups list are not found.");
                // The empty group keeps its slot with a count of 0 and a null list, so positions
                // still match the settings.
                continue;
            }
            if (r != 0) {
                RCTR(1, "xmllib_enum_value(%s) failed(%#x).", key.c_str(),
                     static_cast<unsigned>(r));
                ret = r;
                break;
            }
            g[q].grpmonlist = alloc_array<MON_LIST>(rscs.size());
            if (g[q].grpmonlist == nullptr) {
                ret = RC_ERROR_ALLOC;
                break;
            }
            g[q].grpmonnum = static_cast<int>(rscs.size());
            for (size_t i = 0; i < rscs.size(); ++i) copy32(g[q].grpmonlist[i].monname, rscs[i]);
        }
        if (ret == 0) {
            *mongrps = g;
            *mongrpnum = static_cast<int>(grps.size());
            return 0;
        }
        // The full count is right even after an early break, since slots not reached are still
        // zeroed. g may also be null here, if its own allocation failed.
        free_mongrps(g, static_cast<int>(grps.size()));
    }
    std::free(*mons);
    *mons = nullptr;
    *monnum = 0;
    return ret;
}

// Returns 0 and leaves g_autonomiclist null when no group qualifies. An earlier list must be
// released before this call, because the pointer is reset without freeing anything.
int rc_make_autonomiclist(void) {
    g_autonomiclist = nullptr;
    GRP_LIST* grps = nullptr;
    int num = 0;
    if (int ret = rc_make_grplist(&grps, &num); ret != 0) {
        RCTR(1, "rc_make_grplist() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    if (num == 0) return 0;
    auto* l = alloc_array<AUTONOMIC_LIST>(1);
    AUTONOMIC_FUNC* funcs = alloc_array<AUTONOMIC_FUNC>(static_cast<size_t>(num));
    // Tested together because free accepts null, so one path cleans up whichever allocation
    // succeeded.
    if (l == nullptr || funcs == nullptr) {
        std::free(l);
        std::free(funcs);
        std::free(grps);
        return RC_ERROR_ALLOC;
    }
    l->grpnum = num;
    l->grplist = grps;
    l->func = funcs;
    // The list is reachable from here on but is filled only below, so nothing may look up an entry
    // until this function has returned.
    g_autonomiclist = l;
    RCTR_EX(4, "grpnames that use autonomic failover {");
    for (int i = 0; i < num; ++i) RCTR_EX(4, "  grpname[%d]: %s", i, grps[i].grpname);
    RCTR_EX(4, "}");
    for (int i = 0; i < num; ++i) {
        const char* g = grps[i].grpname;
        AUTONOMIC_FUNC& f = funcs[i];
        int black = 0;
        FUNC_LIST* fl = nullptr;
        int fn = 0;
        // A failure costs only this group its checks: funcnum stays 0 and the build goes on with
        // the rest.
        if (int ret = rc_make_funclist(g, &fl, &fn, &black); ret != 0) {
            RCTR(1,
                 "rc_make_funclist() failed(grp:%s, ret:%#x), autonomic failover will be diable.",
                 g, static_cast<unsigned>(ret));
            std::free(fl);
        } else if (fn == 0) {
            RCTR(1, "%s does not have any autonomic functions.", g);
            std::free(fl);
        } else {
            f.funcnum = fn;
            f.funclist = fl;
            f.blacklist_use = black;
        }
        bool kept = false;
        if (f.blacklist_use != 0) {
            if (int ret = rc_make_monlist(g, &f.monlist, &f.monnum, &f.mongrplist, &f.mongrpnum);
                ret != 0)
                RCTR(1, "rc_make_monlist() failed(grp:%s, ret:%#x).", g,
                     static_cast<unsigned>(ret));
            else
                kept = f.monnum > 0 || f.mongrpnum > 0;
        }
        // With neither monitors nor monitor groups, the black-list fields go back to zero, so
        // blacklist_use is set only when there is something to look at. The check itself keeps its
        // slot in funclist.
        if (!kept) {
            RCTR(4, "%s does not use black list for autonomic failover.", g);
            std::free(f.monlist);
            // Needs the old count, so the counts are cleared only after this.
            free_mongrps(f.mongrplist, f.mongrpnum);
            f.blacklist_use = f.monnum = f.mongrpnum = 0;
            f.monlist = nullptr;
            f.mongrplist = nullptr;
        }
        // An unreadable setting counts as off for forcefo but as 1 for srvgrpfo. forcefo is
        // reduced to 0 or 1, while srvgrpfo keeps the number that was read.
        f.forcefo = read_int(grp_key(g, "/autonomic/forcefo/use"), 0) == 1 ? 1 : 0;
        f.srvgrpfo = read_int(grp_key(g, "/autonomic/functype/srvgrp/failover"), 1);
    }
    if (g_srause == 1) {
        // g_rscdata is changed under this mutex here and in rc_free_autonomiclist. If the
        // allocation fails, g_srause is switched off again and the build still succeeds.
        std::lock_guard lk(rc_rscdata_mutex);
        g_rscdata = static_cast<RDL_RSC_DATA_SRV*>(std::calloc(1, sizeof(RDL_RSC_DATA_SRV)));
        if (g_rscdata == nullptr) {
            RCTR(1, "calloc(1, %d) failed(err:%d).", static_cast<int>(sizeof(RDL_RSC_DATA_SRV)),
                 errno);
            g_srause = 0;
        }
    }
    log_list();
    return 0;
}

// May be called when no list was built, or twice: both global pointers are cleared, and free
// ignores null.
int rc_free_autonomiclist(void) {
    AUTONOMIC_LIST* l = g_autonomiclist;
    g_autonomiclist = nullptr;
    if (l != nullptr) {
        // The arrays of each group go first, because they are reached through func, which is freed
        // after them.
        for (int i = 0; i < l->grpnum; ++i) {
            std::free(l->func[i].funclist);
            std::free(l->func[i].monlist);
            free_mongrps(l->func[i].mongrplist, l->func[i].mongrpnum);
        }
        std::free(l->func);
        std::free(l->grplist);
        std::free(l);
    }
    std::lock_guard lk(rc_rscdata_mutex);
    std::free(g_rscdata);
    g_rscdata = nullptr;
    return 0;
}

// Null means that there is no list or that the group does not use autonomic failover. The
// comparison is bounded by the stored field, so it never reads past it.
const AUTONOMIC_FUNC* rc_anm_entry(const char* grpname) {
    const AUTONOMIC_LIST* l = g_autonomiclist;
    for (int i = 0; l != nullptr && i < l->grpnum; ++i)
        if (std::strncmp(l->grplist[i].grpname, grpname, sizeof l->grplist[i].grpname) == 0)
            return &l->func[i];
    return nullptr;
}
