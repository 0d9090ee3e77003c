// Start, stop and restart of single resources on request. Like the group operations they
// decide, hand the work to one worker of the group and join it; each raises the
// cluster-wide resource events.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "api.h"
#include "cs_text.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

// Checks whether one resource may be started, stopped or restarted, then launches a worker thread
// and waits for its result. Each operation passes the boot gate, settles the resource's group, and
// looks at where that group runs before any thread is created. Start also consults the placement
// list for the group's servers and exclusive counters, while stop can be sent to another server
// and restart works only on the local one. A refused check returns its own error code, and
// otherwise the worker's exit value becomes the result.
#define RC_ERROR_DPDRSCONLINENOW 0x8000063
#define RC_ERROR_DPRSCOFFLINENOW 0x8000064

namespace {

// Type and group as given when both are, else looked up.
int identify(const char* rsc, const char* type, const char* gname, char (&t)[32], char (&g)[32]) {
    if (type != nullptr && type[0] != '\0' && gname != nullptr && gname[0] != '\0') {
        // Cut names would name another resource's type or group.
        if (!cs::copy_field(t, type) || !cs::copy_field(g, gname)) return RC_ERROR_PARAM;
        return 0;
    }
    // A type or group given without the other is not used; the lookup fills both.
    return rc_gmint_chgrsctype(rsc, t, g);
}

// Every resource of one dependency list must be in `want`; else `refusal`.
int dependencies(const char* grp, const char* rsc, bool depends_on, int want, int refusal,
                 const char* text) {
    // One call returns both lists, and depends_on picks the one to walk. A null list has nothing
    // to check and gives 0.
    char* depend = nullptr;
    char* depended = nullptr;
    if (int ret = rc_api_get_rsc_dependency(grp, rsc, &depend, &depended); ret != 0) return ret;
    char* list = depends_on ? depend : depended;
    int result = 0;
    // The first resource in the wrong state ends the walk through result rather than a return, so
    // both lists still reach the frees below.
    for (char* s = list != nullptr ? blkstrhead(list) : nullptr; s != nullptr && result == 0;
         s = blkstrnext(s)) {
        int stat = 0;
        if (int ret = shmrm_getrscstat(nullptr, nullptr, s, &stat); ret != 0) {
            RCTR(1, "shmrm_getrscstat() failed(%#x).", static_cast<unsigned>(ret));
            result = RC_ERROR_SHM;
        } else if (stat != want) {
            RCTR(1, "%s", text);
            result = refusal;
        }
    }
    std::free(depend);
    std::free(depended);
    return result;
}

int join(pthread_t th) {
    void* value = nullptr;
    if (int ret = pthread_join(th, &value); ret != 0) {
        RCTR(1, "pthread_join() failed(%d).", ret);
        return RC_ERROR_PTHREAD;
    }
    // The worker carries its int result in the pointer-sized exit value, so it is cast back and
    // never dereferenced.
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

int rsc_start(const char* rsc, const char* type, const char* gname, unsigned opt) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    RcPlace w;
    if (int ret = rc_place_collect(&w, false); ret != 0) return ret;
    char t[32] = "", g[32] = "";
    if (int ret = identify(rsc, type, gname, t, g); ret != 0) return ret;
    if (g[0] == '\0') {
        RCTR(1, "grpname is empty.");
        return RC_ERROR_OTHER;
    }
    // Bit 0x1 of opt skips the dependency check. Without it, everything this resource depends on
    // must already be online.
    if ((opt & 0x1) == 0)
        if (int ret = dependencies(g, rsc, true, MOX_STATUS_ONLINE, RC_ERROR_DPRSCOFFLINENOW,
                                   "depending resource is not online.");
            ret != 0)
            return ret;
    int here = -1;
    if (int ret = rc_gmint_chgsrvid(rc_localsrvname, &here); ret != 0) return ret;
    // If the group is not in the list, gi ends at w.grp.size() and listed stays false. The return
    // below then guarantees that gi is a valid index wherever w.info[gi] is read later.
    size_t gi = 0;
    while (gi < w.grp.size() && w.grp[gi] != g) ++gi;
    bool listed = false;
    if (gi < w.grp.size())
        for (int32_t id : w.policy[gi]) listed = listed || id == here;
    if (!listed) {
        RCEVT(rc_ev::server_cannot_start_resource, rc_localsrvname, rsc);
        return RC_ERROR_DEST;
    }
    int grpstat = 1;
    char srv[256] = "";
    if (int ret = rc_gmint_checkgrp_hi(g, &grpstat, srv); ret != 0) return ret;
    // A grpstat of 0 means the group is started on srv. Started here, the resource simply joins it
    // and the exclusive check below is skipped; started elsewhere, the request is refused so the
    // group is not split over two servers.
    if (grpstat == 0 && std::strcmp(srv, rc_localsrvname) != 0) {
        RCTR(1, "[%s] is started on %s, failed.", g, srv);
        return RC_ERROR_ONLINEOTHERNOW;
    }
    if (grpstat != 0) {
        const int exclusive = static_cast<int>(w.info[gi].exclusive);
        // The group is not running yet, so starting its resource would bring it to this server; a
        // group of value 2 is refused if another of that kind is counted here.
        if (exclusive == 2 && w.eh[size_t(here)] != 0) {
            RCTR(1, "exclusive is already started on %s, failed.", rc_localsrvname);
            RCEVT(rc_ev::server_cannot_start_resource, rc_localsrvname, rsc);
            return RC_ERROR_DEST;
        }
        if (exclusive < 0 || exclusive > 2) {
            RCTR(1, "exclusive invalid(%d).", exclusive);
            return RC_ERROR_OTHER;
        }
    }
    int env = 1;
    // Bit 0x8 changes env and also bypasses the autonomic check; bit 0x10 bypasses only the check.
    // With failover 100, opt 0 is checked and runs with env 1, opt 0x10 runs unchecked with env 1,
    // and opt 0x8 runs unchecked with env 0x2001.
    if ((opt & 0x8) != 0) {
        env = 0x2001;
    } else if ((opt & 0x10) == 0 && w.info[gi].failover == 100) {
        int fo = 0;
        if (int ret = rc_gmint_checkgrp_anm(g, rc_localsrvname, 1, 0, &fo); ret != 0) {
            RCTR(1, "rc_gmint_checkgrp_anm() failed(%#x).", static_cast<unsigned>(ret));
            return ret;
        }
    }
    pthread_t th{};
    // th is joined only after a successful launch, since otherwise it names no thread.
    if (int ret = rc_gmint_strtrscmine(g, rsc, env, 1, &th); ret != 0) return ret;
    return join(th);
}

}  // namespace

// Wraps rsc_start so that every outcome raises one event; a refusal before any thread exists, such
// as an unfinished boot wait, counts as a failed start too.
int rc_grpmgr_rsc_start(const char* rsc, const char* type, const char* gname, unsigned opt) {
    int ret = rsc_start(rsc, type, gname, opt);
    if (ret != 0)
        enterevt_rscstrt_fail(rsc);
    else
        enterevt_rscstrt_cmpl(rsc);
    return ret;
}

int rc_grpmgr_rsc_stop(const char* rsc, const char* type, const char* gname, unsigned opt) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    char t[32] = "", g[32] = "";
    if (int ret = identify(rsc, type, gname, t, g); ret != 0) return ret;
    // The opposite direction from start: resources that depend on this one must be offline first,
    // unless bit 0x1 is set.
    if ((opt & 0x1) == 0)
        if (int ret = dependencies(g, rsc, false, MOX_STATUS_OFFLINE, RC_ERROR_DPDRSCONLINENOW,
                                   "depended resource is not offline.");
            ret != 0)
            return ret;
    int grpstat = 1;
    char srv[256] = "";
    if (int ret = rc_gmint_checkgrp_lo(g, &grpstat, srv); ret != 0) return ret;
    if (grpstat != 0) {
        RCTR(1, "%s is already stopped, failed.", rsc);
        return RC_ERROR_OFFLINENOW;
    }
    pthread_t th{};
    // The worker is launched here in both cases; the group's current server decides whether it
    // stops a local or a remote resource.
    int ret = std::strcmp(srv, rc_localsrvname) == 0 ? rc_gmint_stoprscmine(g, rsc, 0x80, &th)
                                                     : rc_gmint_stoprscother(srv, rsc, 0x80, &th);
    return ret != 0 ? ret : join(th);
}

// Dependencies are not checked and the options are ignored. The group must be running on this
// server, because both halves use the local workers.
int rc_grpmgr_rsc_restart(const char* rsc, const char* type, const char* gname, unsigned) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    char t[32] = "", g[32] = "";
    if (int ret = identify(rsc, type, gname, t, g); ret != 0) return ret;
    int grpstat = 1;
    char srv[256] = "";
    if (int ret = rc_gmint_checkgrp_lo(g, &grpstat, srv); ret != 0) return ret;
    if (grpstat != 0) {
        RCTR(1, "[%s] is stopped, failed.", rsc);
        return RC_ERROR_OFFLINENOW;
    }
    if (std::strcmp(srv, rc_localsrvname) != 0) {
        RCTR(1, "[%s] is started on %s, failed.", rsc, srv);
        return RC_ERROR_ONLINEOTHERNOW;
    }
    if (rc_settings()->chkanm_rscrestart != 0) {
        int fo = 0;
        if (int ret = rc_gmint_checkgrp_anm(g, rc_localsrvname, 0, 1, &fo); ret != 0) {
            RCTR(1, "rc_gmint_checkgrp_anm() failed(%#x).", static_cast<unsigned>(ret));
            return ret;
        }
    } else {
        RCTR(8, "not call rc_gmint_checkgrp_anm(%s)", g);
    }
    // Placed after all the checks, so a refused request raises no restart event. From here on,
    // exactly one of the completed or failed pairs follows.
    RCEVT(rc_ev::resource_restarting, rsc);
    enterevt_rscrestrt_strt(rsc);
    pthread_t th{};
    int ret = rc_gmint_stoprscmine(g, rsc, 0x50, &th);
    // Each step runs only if the one before returned 0. The stop is joined before the start is
    // launched, which keeps the two from overlapping and lets th be reused; a failed stop means no
    // start is tried.
    if (ret == 0) ret = join(th);
    if (ret == 0) ret = rc_gmint_strtrscmine(g, rsc, 0x301, 0, &th);
    if (ret == 0) ret = join(th);
    if (ret == 0) {
        RCEVT(rc_ev::resource_restarted, rsc);
        enterevt_rscrestrt_end(rsc);
    } else {
        RCEVT(rc_ev::resource_restart_failed, rsc);
        enterevt_rscrestrt_fail(rsc);
    }
    return ret;
}
