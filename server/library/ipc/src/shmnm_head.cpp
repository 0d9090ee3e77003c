// Head of the node-manager segment: heartbeat settings, wait state, network-partition
// information, the heartbeat-process table and the health-check stamp.
#include <cstring>

#include "shm_namelist.h"
#include "shmnm_state.h"

using namespace mox::ipc;
using namespace mox::ipc::shmnm_impl;

namespace {
// Dereferences the mapped pointer without a test, so each function below runs NM_GUARD first.
shm_nm_head& head() {
    return *state().pnmhead;
}
}  // namespace

// The sizes in the head are those the tables were laid out with; other values would make
// every program compute table positions that the segment does not have.
MOX_API int shmnm_setmaxvalue(int maxnode, int maxrsc, int maxnpr) {
    NM_ENTER();
    NM_GUARD(maxnode > 0 && maxrsc > 0 && maxnpr >= 0);
    if (maxnode != state().maxnode || maxrsc != state().maxhbr || maxnpr != state().maxnpr) {
        NMLOG(1, "max values(node=%d,hbr=%d,npr=%d) differ from the mapped layout(%d,%d,%d)",
              maxnode, maxrsc, maxnpr, state().maxnode, state().maxhbr, state().maxnpr);
        NM_EXIT(SHMNM_PARAM);
    }
    head().maxnode = maxnode;
    head().maxrsc = maxrsc;
    head().maxnprsc = maxnpr;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_getmaxvalue(int* pmaxnode, int* pmaxrsc, int* pmaxnpr) {
    NM_ENTER();
    NM_GUARD(pmaxnode != nullptr && pmaxrsc != nullptr && pmaxnpr != nullptr);
    *pmaxnode = head().maxnode;
    *pmaxrsc = head().maxrsc;
    *pmaxnpr = head().maxnprsc;
    NM_EXIT(SHMNM_OK);
}

// curnode is the same head field that shmnm_addnode and shmnm_rmnode maintain, so a value set here
// replaces their count.
MOX_API int shmnm_setcurvalue(int curnode, int curtype, int currsc) {
    NM_ENTER();
    NM_GUARD(curnode > 0 && currsc > 0);
    head().curnode = curnode;
    head().curtype = curtype;
    head().currsc = currsc;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_getcurvalue(int* pcurnode, int* pcurtype, int* pcurrsc) {
    NM_ENTER();
    NM_GUARD(pcurnode != nullptr && pcurtype != nullptr && pcurrsc != nullptr);
    *pcurnode = head().curnode;
    *pcurtype = head().curtype;
    *pcurrsc = head().currsc;
    NM_EXIT(SHMNM_OK);
}

// Timeout and interval must be positive, while hbdown is stored as given.
MOX_API int shmnm_sethbinfo(int hbto, int hbint, int hbdown) {
    NM_ENTER();
    NM_GUARD(hbto > 0 && hbint > 0);
    head().hbto = hbto;
    head().hbint = hbint;
    head().hbdown = hbdown;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_sethbinfo_ex(int hbto, int hbint) {
    NM_ENTER();
    // The 0 overwrites any earlier hbdown: after shmnm_sethbinfo(30, 3, 5), a call with (40, 4)
    // leaves 40, 4 and 0.
    NM_EXIT(shmnm_sethbinfo(hbto, hbint, 0));
}

MOX_API int shmnm_gethbinfo(int* phbto, int* phbint, int* phbdown) {
    NM_ENTER();
    NM_GUARD(phbto != nullptr && phbint != nullptr && phbdown != nullptr);
    *phbto = head().hbto;
    *phbint = head().hbint;
    *phbdown = head().hbdown;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_gethbinfo_ex(int* phbto, int* phbint) {
    NM_ENTER();
    NM_GUARD(phbto != nullptr && phbint != nullptr);
    *phbto = head().hbto;
    *phbint = head().hbint;
    NM_EXIT(SHMNM_OK);
}

// The value is not range-checked. shmnm_getnodecombstat combines it with each server's status and
// knows 0 to 3; anything else makes it answer 9.
MOX_API int shmnm_setwaitstat(int bwait) {
    NM_ENTER();
    NM_GUARD(true);
    head().bootwait = bwait;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_getwaitstat(int* pbwait) {
    NM_ENTER();
    NM_GUARD(pbwait != nullptr);
    *pbwait = head().bootwait;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_setbwflag(int bwflag) {
    NM_ENTER();
    NM_GUARD(true);
    head().bwflag = bwflag;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_getbwflag(int* pbwflag) {
    NM_ENTER();
    NM_GUARD(pbwflag != nullptr);
    *pbwflag = head().bwflag;
    NM_EXIT(SHMNM_OK);
}

// Reason and clock value are always replaced. With a null psvdowntm the calendar time of an
// earlier call stays in the head beside the new values.
MOX_API int shmnm_setnpinfo(int npreason, clock_t svdowntime, const struct tm* psvdowntm) {
    NM_ENTER();
    NM_GUARD(true);
    head().npreason = npreason;
    head().svdowntime = svdowntime;
    if (psvdowntm != nullptr) {
        std::memcpy(&head().svdowntm, psvdowntm, sizeof head().svdowntm);
        // The zone-name pointer means nothing to another process.
        head().svdowntm.tm_zone = nullptr;
    }
    NM_EXIT(SHMNM_OK);
}

// Each output is optional, so a caller can pass null for what it does not need. A time stored by
// shmnm_setnpinfo comes back with a null tm_zone.
MOX_API int shmnm_getnpinfo(int* pnpreason, clock_t* psvdowntime, struct tm* psvdowntm) {
    NM_ENTER();
    NM_GUARD(true);
    if (pnpreason != nullptr) *pnpreason = head().npreason;
    if (psvdowntime != nullptr) *psvdowntime = head().svdowntime;
    if (psvdowntm != nullptr) std::memcpy(psvdowntm, &head().svdowntm, sizeof *psvdowntm);
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_setnppid(pid_t nppid) {
    NM_ENTER();
    NM_GUARD(true);
    head().nppid = nppid;
    NM_EXIT(SHMNM_OK);
}

MOX_API int shmnm_getnppid(pid_t* pnppid) {
    NM_ENTER();
    NM_GUARD(pnppid != nullptr);
    *pnppid = head().nppid;
    NM_EXIT(SHMNM_OK);
}

// One stamp for all callers; the type only has to be given.
MOX_API int shmnm_sethealthcheck(const char* type, int healthcheck) {
    NM_ENTER();
    NM_GUARD(type != nullptr);
    head().healthcheck = healthcheck;
    NM_EXIT(SHMNM_OK);
}

// The type does not select anything: a stamp set under one type is returned for every other type
// as well.
MOX_API int shmnm_gethealthcheck(const char* type, int* phealthcheck) {
    NM_ENTER();
    NM_GUARD(type != nullptr && phealthcheck != nullptr);
    *phealthcheck = head().healthcheck;
    NM_EXIT(SHMNM_OK);
}

// A heartbeat type keeps its entry for good: a pid of 0 marks its process as gone, and
// typenum counts the entries ever taken.
MOX_API int shmnm_setpinfo(const char* type, pid_t pid) {
    NM_ENTER();
    NM_GUARD(type != nullptr && pid >= 0);
    shm_nm_pinfo* entry = nullptr;
    for (shm_nm_pinfo& p : head().pinfo) {
        if (field_text(p.type) == type) {
            entry = &p;
            break;
        }
    }
    if (entry == nullptr) {
        for (shm_nm_pinfo& p : head().pinfo) {
            // An empty type text marks an entry as free. Entries are not emptied again here, so
            // the table fills from the front, and SHMNM_NOSPACE means that every entry belongs to
            // some other type.
            if (p.type[0] == '\0') {
                entry = &p;
                break;
            }
        }
        if (entry == nullptr) {
            NMLOG(1, "no space");
            NM_EXIT(SHMNM_NOSPACE);
        }
        ++head().typenum;
    }
    store_text(entry->type, type, 31);
    entry->pid = pid;
    NM_EXIT(SHMNM_OK);
}

// SHMNM_OK with a pid of 0 means the type is known but its process is gone. SHMNM_NOTFOUND means
// the type has no entry, and *ppid is then left untouched.
MOX_API int shmnm_getpinfo(const char* type, pid_t* ppid) {
    NM_ENTER();
    NM_GUARD(type != nullptr && ppid != nullptr);
    for (const shm_nm_pinfo& p : head().pinfo) {
        if (field_text(p.type) == type) {
            *ppid = p.pid;
            NM_EXIT(SHMNM_OK);
        }
    }
    NMLOG(1, "not found(type:%s)", type);
    NM_EXIT(SHMNM_NOTFOUND);
}
