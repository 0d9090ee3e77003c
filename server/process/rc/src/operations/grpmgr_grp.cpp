// Group start, stop and restart on request, and the module's initialise and terminate.
// Each operation decides from the configuration and from what the live servers report,
// hands the work to one worker thread per group and joins them for one result.
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "gmint.h"
#include "gmthrd.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "shmrm.h"

namespace {

struct Worker {
    size_t group;
    pthread_t th;
};

// Joins every worker: a named operation returns its thread's result, all groups
// RC_ERROR_SOMEERROR unless the failure only says the group was elsewhere or offline.
int join_all(const std::vector<Worker>& workers, bool all, int result) {
    for (const Worker& w : workers) {
        void* value = nullptr;
        if (int ret = pthread_join(w.th, &value); ret != 0) {
            RCTR(1, "pthread_join() failed(%d).", ret);
            result = RC_ERROR_PTHREAD;
            continue;
        }
        const int r = static_cast<int>(reinterpret_cast<intptr_t>(value));
        if (r == 0 || result != 0) continue;
        if (!all)
            result = r;
        else if (r != RC_ERROR_ONLINEOTHERNOW && r != RC_ERROR_OFFLINENOW)
            result = RC_ERROR_SOMEERROR;
    }
    return result;
}

// Started workers are left to finish on their own when the operation ends early, owned
// by the group manager so that the daemon's end still joins them.
void leave_all(const std::vector<Worker>& workers) {
    for (const Worker& w : workers) rc_gmint_adopt(w.th);
}

// Exclusion of a start on this server: 0 go on, 1 leave it (all groups), or an error.
int exclusion_here(RcPlace& w, size_t g, int here, bool all, const char* where) {
    const int exclusive = static_cast<int>(w.info[g].exclusive);
    if (exclusive == 0) return 0;
    if (exclusive != 1 && exclusive != 2) {
        RCTR(1, "exclusive invalid(%d).", exclusive);
        return RC_ERROR_OTHER;
    }
    std::vector<int>& c = exclusive == 1 ? w.en : w.eh;
    if (c[size_t(here)] != 0) {
        if (all) return 1;
        if (exclusive == 2) {
            RCTR(1, "exclusive is already started on %s, failed.", where);
            RCEVT(rc_ev::server_cannot_start_group, where, w.grp[g].c_str());
            return RC_ERROR_DEST;
        }
    }
    ++c[size_t(here)];
    return 0;
}

int anm_check(const RcPlace& w, size_t g, unsigned opt) {
    if ((opt & 0x10) != 0 || w.info[g].failover != 100) return 0;
    int fo = 0;
    int ret = rc_gmint_checkgrp_anm(w.grp[g].c_str(), rc_localsrvname, 1, 0, &fo);
    if (ret != 0) RCTR(1, "rc_gmint_checkgrp_anm() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

// One group at this server's rank: 0 handled (a worker may have been added), 1 passed
// over in all-groups mode, or the error ending the call.
int start_one(RcPlace& w, size_t g, int here, unsigned opt, int env, bool all,
              std::vector<Worker>* workers) {
    const char* name = w.grp[g].c_str();
    int grpstat = 1;
    char srv[256] = "";
    if (int ret = rc_gmint_checkgrp_hi(name, &grpstat, srv); ret != 0) return ret;
    pthread_t th{};
    if (grpstat != 0) {
        if (int ret = exclusion_here(w, g, here, all, rc_localsrvname); ret != 0) return ret;
        if (int ret = anm_check(w, g, opt); ret != 0) return ret;
        const int svdn = (env & 3) == 2 ? 1 : 0;
        if (int ret = rc_gmint_strtgrpmine(name, env, svdn, 1, &th, 1, 0); ret != 0) return ret;
    } else if (std::strcmp(srv, rc_localsrvname) == 0) {
        int stat = 0;
        if (int ret = shmrm_getgrpstat(name, &stat); ret != 0) {
            RCTR(1, "shmrm_getgrpstat() failed(%#x).", static_cast<unsigned>(ret));
            return RC_ERROR_SHM;
        }
        if (stat != MOX_STATUS_ERROR) {
            // Active here, as every server sees once it asks: a current-server entry that
            // names no server (a peer that ran the group apart from this one and stopped
            // it cleared it everywhere) is made this server's again, or the group could be
            // neither started nor moved nor found anywhere.
            rc_gmint_checkgrp_csv();
            if (all) return 1;
            RCTR(1, "[%s] is already started on %s, failed.", name, srv);
            return RC_ERROR_ONLINELOCALNOW;
        }
        if (int ret = anm_check(w, g, opt); ret != 0) return ret;
        const int svdn = (env & 3) == 2 ? 1 : 0;
        if (int ret = rc_gmint_strtgrpmine(name, env, svdn, 1, &th, 1, 0); ret != 0) return ret;
    } else if ((opt & 0x8) != 0 || (opt & 0x1) != 0) {
        if (int ret = exclusion_here(w, g, here, all, srv); ret != 0) return ret;
        int menv = (env & 3) == 2 ? 2 : 1;
        if ((opt & 0x8) != 0)
            menv |= 0x2000;
        else if (int ret = anm_check(w, g, opt); ret != 0)
            return ret;
        if (int ret = rc_gmint_movegrpmine(name, menv, &th); ret != 0) return ret;
    } else {
        if (all) return 1;
        RCTR(1, "[%s] is started on %s, failed.", name, srv);
        return RC_ERROR_ONLINEOTHERNOW;
    }
    workers->push_back({g, th});
    return 0;
}

}  // namespace

int rc_grpmgr_init(void) {
    int ret = rc_gmint_init();
    if (ret == 0) rc_grpmgr_iniflg = 1;
    return ret;
}

int rc_grpmgr_term(void) {
    if (rc_grpmgr_iniflg == 0) {
        RCTR(1, "not initialized.");
        return RC_ERROR_OTHER;
    }
    if (rc_suspend == 0 && rc_grp_end == 0) {
        RCTR(4, "groups are stopping...");
        if (int ret = rc_grpmgr_grp_stop("", 0, 0x60); ret != 0)
            RCTR(1, "rc_grpmgr_grp_stop() failed(%#x), ignore.", static_cast<unsigned>(ret));
        rc_grp_end = 1;
        RCTR(4, "groups are stopped");
    }
    int ret = rc_gmint_term();
    if (ret == 0) rc_grpmgr_iniflg = 0;
    return ret;
}

int rc_grpmgr_grp_start(const char* name, int opt, int env) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    RcPlace w;
    if (int ret = rc_place_collect(&w, false); ret != 0) return ret;
    const auto uopt = static_cast<unsigned>(opt);
    if ((uopt & 0x8) != 0) env |= 0x2000;
    const bool all = name[0] == '\0';
    if (!all) {
        char type[32] = "";
        if (int ret = rc_gmint_chggrptype(name, type); ret != 0) return ret;
    }
    int here = -1;
    if (int ret = rc_gmint_chgsrvid(rc_localsrvname, &here); ret != 0) return ret;
    std::vector<Worker> workers;
    bool handled = false;
    for (int i = 0; i < w.nsrv && !handled; ++i)
        for (size_t g = 0; g < w.grp.size(); ++g) {
            if ((!all && w.grp[g] != name) || w.done[g] != 0 || w.policy[g].size() <= size_t(i))
                continue;
            if (w.policy[g][size_t(i)] != here) continue;
            int ret = start_one(w, g, here, uopt, env, all, &workers);
            if (ret != 0 && ret != 1) {
                leave_all(workers);
                return ret;
            }
            if (ret == 0) w.done[g] = 1;
            if (!all) {
                handled = true;
                break;
            }
        }
    if (!all && !handled) {
        RCTR(1, "cannot start group(%s)", name);
        RCEVT(rc_ev::server_cannot_start_group, rc_localsrvname, name);
        return RC_ERROR_DEST;
    }
    return join_all(workers, all, 0);
}

int rc_grpmgr_grp_stop(const char* name, int opt, int env) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    const bool all = name[0] == '\0';
    if (!all && std::find(groups.begin(), groups.end(), name) == groups.end()) return RC_ERROR_NAME;
    std::vector<Worker> workers;
    int result = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        const char* grp = groups[g].c_str();
        if (!all && groups[g] != name) continue;
        int grpstat = 1;
        char srv[256] = "";
        pthread_t th{};
        int ret = rc_gmint_checkgrp_lo(grp, &grpstat, srv);
        if (ret == 0 && grpstat == 0 && std::strcmp(srv, rc_localsrvname) == 0) {
            ret = rc_gmint_stopgrpmine(grp, env, &th);
            if (ret == 0) workers.push_back({g, th});
        } else if (ret == 0 && grpstat == 0 && (opt & 0x1) != 0) {
            ret = rc_gmint_stopgrpother(srv, grp, env, &th);
            if (ret == 0) workers.push_back({g, th});
        } else if (ret == 0 && grpstat == 0) {
            if (!all) RCTR(1, "[%s] is started on %s, failed.", grp, srv);
            ret = RC_ERROR_ONLINEOTHERNOW;
        } else if (ret == 0) {
            if (!all) RCTR(1, "%s is already stopped, failed.", grp);
            ret = RC_ERROR_OFFLINENOW;
        }
        // In all-groups mode a group elsewhere or offline is no failure of the stop.
        if (ret != 0 && (!all || (ret != RC_ERROR_ONLINEOTHERNOW && ret != RC_ERROR_OFFLINENOW)))
            result = ret;
        if (!all) break;
    }
    return join_all(workers, all, result);
}

int rc_grpmgr_grp_restart(const char* name, int) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    char type[32] = "";
    if (int ret = rc_gmint_chggrptype(name, type); ret != 0) return ret;
    int grpstat = 1;
    char srv[256] = "";
    if (int ret = rc_gmint_checkgrp_lo(name, &grpstat, srv); ret != 0) return ret;
    if (grpstat != 0) {
        RCTR(1, "[%s] is stopped, failed.", name);
        return RC_ERROR_OFFLINENOW;
    }
    if (std::strcmp(srv, rc_localsrvname) != 0) {
        RCTR(1, "[%s] is started on %s, failed.", name, srv);
        return RC_ERROR_ONLINEOTHERNOW;
    }
    if (rc_settings()->chkanm_grprestart != 0) {
        int fo = 0;
        if (int ret = rc_gmint_checkgrp_anm(name, rc_localsrvname, 0, 1, &fo); ret != 0) {
            RCTR(1, "rc_gmint_checkgrp_anm() failed(%#x).", static_cast<unsigned>(ret));
            return ret;
        }
    } else {
        RCTR(8, "not call rc_gmint_checkgrp_anm(%s)", name);
    }
    RCEVT(rc_ev::group_restarting, name);
    pthread_t th{};
    if (int ret = rc_gmint_stopgrpmine(name, 0x40, &th); ret != 0) return ret;
    if (int ret = rc_gmint_join(th); ret != 0) return ret;
    int ret = rc_gmint_strtgrpmine(name, 0x201, 0, 0, &th, 1, 0);
    if (ret == 0) ret = rc_gmint_join(th);
    if (ret == 0)
        RCEVT(rc_ev::group_restarted, name);
    else
        RCEVT(rc_ev::group_restart_failed, name);
    return ret;
}

// The workers keep no daemon-wide state of their own to set up or release.
int rc_gmthrd_init(void) {
    return 0;
}

int rc_gmthrd_term(void) {
    return 0;
}
