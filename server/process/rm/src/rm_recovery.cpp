// Recovery decision of a failed monitor: whether the target allows recovery now, which
// chain step comes next (script, restart, failover, final action), the survival check,
// the reservation of the target group under grmrecvmtx, the halt counter read, the
// pre-action script, and the launch of the step's action.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "moxreg.h"
#include "rm.h"
#include "shmnm.h"
#include "shmrm.h"

namespace {

bool active_grp(int stat) {
    return stat == 1 || stat == 4;
}
bool active_rsc(int stat) {
    return stat == 1 || stat == 0x101;
}

// The group a monitor recovers: a resource's group, a named group, or "" for all groups.
std::string target_group(RM_MON_INFO* m) {
    if (std::strcmp(m->rsc.szreltype, "rsc") == 0) {
        char grp[32] = {};
        if (rm_rsctogrp(m->rsc.szrelname, grp) != RM_OK) grp[0] = '\0';
        return grp;
    }
    return m->rsc.szrelname;
}

bool is_server_stop(RM_ACTFUNC act) {
    return act == rm_act_sys_stdn || act == rm_act_sys_reboot || act == rm_act_other;
}

bool halt_withheld_action(unsigned naction) {
    return naction == 4 || naction == 5 || (naction >= 0x200000b && naction <= 0x2000012);
}

}  // namespace

int rm_isrecovery(RM_MON_INFO* pmon, char* precvtargetname) {
    RM_MONRSC_INFO& r = pmon->rsc;
    const char* kind = r.szreltype;
    int ret = shmrm_getmonscriptcnt(r.sztype, r.szname, &r.nscript_cur);
    if (ret != 0) {
        RMLOG(1, "shmrm_getmonscriptcnt() failed. (type=%s rsc=%s reltype=%s relname=%s ret=%d)",
              r.sztype, r.szname, r.szreltype, r.szrelname, ret);
        return 0;
    }
    if (static_cast<unsigned>(r.nscript_cur) < r.nscript_max) {
        RMLOG(4, "recovery script (%d/%u)", r.nscript_cur, r.nscript_max);
        return -1;
    }
    if (std::strcmp(kind, "rsc") == 0) {
        const bool R = static_cast<unsigned>(r.nrestart_cur) < r.nrestart_max;
        const bool F = static_cast<unsigned>(r.nfo_cur) < r.nfo_max;
        const bool L = static_cast<unsigned>(r.nfinal_cur) < r.nfinal_max;
        if (R || F) {
            char grp[32] = {};
            if ((ret = rm_rsctogrp(r.szrelname, grp)) != RM_OK) {
                RMLOG(1, "rm_rsctogrp() failed. (ret=%d reltype=%s relrsc=%s)", ret, r.szreltype,
                      r.szrelname);
                return 0;
            }
            int stat = 0;
            if ((ret = shmrm_getgrpstat(grp, &stat)) != 0) {
                RMLOG(1,
                      "shmrm_getgrpstat() failed. (type=%s rsc=%s reltype=%s relname=%s grp=%s "
                      "ret=%d)",
                      r.sztype, r.szname, r.szreltype, r.szrelname, grp, ret);
                return 0;
            }
            if (!active_grp(stat)) {
                RMLOG(4, "not recover. (type=%s name=%s reltype=%s relname=%s grp=%s stat=%#x)",
                      r.sztype, r.szname, r.szreltype, r.szrelname, grp, stat);
                return 0;
            }
        }
        if (R || (!F && L)) {
            int stat = 0;
            if ((ret = shmrm_getrscstat(nullptr, nullptr, r.szrelname, &stat)) != 0) {
                RMLOG(1, "shmrm_getrscstat() failed. (type=%s rsc=%s reltype=%s relname=%s ret=%d)",
                      r.sztype, r.szname, r.szreltype, r.szrelname, ret);
                return 0;
            }
            if (!active_rsc(stat)) {
                RMLOG(4,
                      R ? "not recover. (type=%s name=%s reltype=%s relname=%s stat=%#x)"
                        : "not recovery. (type=%s name=%s reltype=%s relname=%s stat=%#x)",
                      r.sztype, r.szname, r.szreltype, r.szrelname, stat);
                return 0;
            }
        }
        return -1;
    }
    if (std::strcmp(kind, "grp") == 0) {
        int stat = 0;
        if (r.szrelname[0] != '\0') {
            if ((ret = shmrm_getgrpstat(r.szrelname, &stat)) != 0) {
                RMLOG(1, "shmrm_getgrpstat() failed. (type=%s rsc=%s reltype=%s relname=%s ret=%d)",
                      r.sztype, r.szname, r.szreltype, r.szrelname, ret);
                return 0;
            }
            if (!active_grp(stat)) {
                RMLOG(4, "not recovery. (type=%s name=%s reltype=%s relname=%s stat=%#x)", r.sztype,
                      r.szname, r.szreltype, r.szrelname, stat);
                return 0;
            }
            return -1;
        }
        if (r.ntiming != 0) {
            char grp[32] = {};
            if ((ret = rm_rsctogrp(r.sztargetrsc, grp)) != RM_OK) {
                RMLOG(1, "rm_rsctogrp() failed. (ret=%d reltype=%s relrsc=%s)", ret, r.szreltype,
                      r.sztargetrsc);
                return 0;
            }
            if ((ret = shmrm_getgrpstat(grp, &stat)) != 0) {
                RMLOG(1,
                      "shmrm_getgrpstat() failed. (type=%s rsc=%s reltype=%s relname=%s grp=%s "
                      "ret=%d)",
                      r.sztype, r.szname, r.szreltype, r.szrelname, grp, ret);
                return 0;
            }
            if (!active_grp(stat)) {
                rm_strcopy(precvtargetname, 32, grp);
                RMLOG(4, "not recovery. (type=%s name=%s reltype=%s)", r.sztype, r.szname,
                      r.szreltype);
                return 0;
            }
            return -1;
        }
        int result = -1;
        bool any = false;
        for (int g = 0; r.grplist != nullptr && g < grmgrpnum; ++g) {
            MOX_RESULT& row = r.grplist[g];
            int st = 0;
            if ((ret = shmrm_getgrpstat(row.name, &st)) != 0) {
                RMLOG(1, "shmrm_getgrpstat() failed. (type=%s rsc=%s reltype=%s relname=%s ret=%d)",
                      r.sztype, r.szname, r.szreltype, row.name, ret);
                st = 9;
                result = 0;
            }
            row.status = st;
            if (active_grp(st)) any = true;
        }
        if (!any) {
            RMLOG(4, "not recovery. (type=%s name=%s reltype=%s)", r.sztype, r.szname, r.szreltype);
            return 0;
        }
        return result;
    }
    if (std::strcmp(kind, "cls") == 0) return -1;
    RMLOG(1, "unknown recovery. (recv=%d type=%s rsc=%s reltype=%s relname=%s)", 0, r.sztype,
          r.szname, r.szreltype, r.szrelname);
    return 0;
}

int rm_check_recvtarget(RM_MON_INFO* pmon) {
    RM_MONRSC_INFO& r = pmon->rsc;
    if (std::strcmp(r.szreltype, "cls") == 0) return 0;
    const std::string mine = target_group(pmon);
    pthread_mutex_lock(&grmrecvmtx);
    bool busy = false;
    for (RM_MON_INFO* o = gprmmon_f; o != nullptr && !busy; o = o->next) {
        if (std::strcmp(o->rsc.szname, r.szname) == 0 || std::strcmp(o->rsc.szreltype, "cls") == 0)
            continue;
        if (o->rsc.recoveryflag != 1) continue;
        if (std::strcmp(o->rsc.szreltype, "grp") == 0 && o->rsc.szrelname[0] == '\0') {
            RMLOG(2, "All target is busy. (tgt=%s mon=%s cur=%s)", r.szrelname, r.szname,
                  o->rsc.szname);
            busy = true;
        } else if (target_group(o) == mine) {
            RMLOG(2, "target(%s) is busy. (mon=%s cur=%s)", mine.c_str(), r.szname, o->rsc.szname);
            busy = true;
        }
    }
    if (!busy) {
        r.recoveryflag = 1;
        RMLOG(4, "%s caught target(%s).", r.szname, r.szrelname);
    }
    pthread_mutex_unlock(&grmrecvmtx);
    return busy ? 0 : 1;
}

void rm_release_target(RM_MON_INFO* pmon, bool angled) {
    pthread_mutex_lock(&grmrecvmtx);
    if (pmon->rsc.recoveryflag == 1) {
        pmon->rsc.recoveryflag = 0;
        if (angled)
            RMLOG(4, "%s released target<%s>.", pmon->rsc.szname, pmon->rsc.szrelname);
        else
            RMLOG(4, "%s released target(%s).", pmon->rsc.szname, pmon->rsc.szrelname);
    }
    pthread_mutex_unlock(&grmrecvmtx);
}

int rm_check_srvstat(RM_MON_INFO* pmon, int* logflag) {
    const unsigned a = pmon->rsc.naction;
    const bool checked = a == 4 || a == 5 || (a >= 8 && a <= 15) ||
                         (a >= 0x1000002 && a <= 0x1000003) || (a >= 0x100000b && a <= 0x1000012) ||
                         (a >= 0x2000002 && a <= 0x2000003) || (a >= 0x200000b && a <= 0x2000012);
    if (!checked) {
        const bool plain =
            a == 1 || a == 2 || a == 3 || a == 16 || a == 0x1000001 || a == 0x2000001;
        if (!plain) RMLOG(2, "invalid type.(%d)", static_cast<int>(a));
        return 1;
    }
    int alive = 0;
    int ret = shmnm_chkalivesv(grmhostname, &alive);
    if (ret != 0) {
        RMLOG(1, "shmnm_chkactsrv() failed. (ret=%d)", ret);
        return 1;
    }
    if (alive != 0) {
        *logflag = 0;
        return 1;
    }
    if (*logflag == 0) {
        RMLOG(1, "cancel act(%d) of %s.", static_cast<int>(a), pmon->rsc.szname);
        RMEVENT(rm_ev::final_action_cancelled, static_cast<int>(a), pmon->rsc.szname);
        *logflag = 1;
    }
    return 0;
}

int rm_recovery_step(RM_MON_INFO* pmon, int lstat, int* survive, char* target, RmThread* ref) {
    const std::shared_ptr<const RM_SETTINGS> settings = rm_settings();
    RM_MONRSC_INFO& r = pmon->rsc;
    RM_RECOVERY_INFO& act = pmon->act;
    if (rm_isrecovery(pmon, target) == 0) {
        if (lstat != 257 &&
            (act.pact[1] != nullptr || act.pact[2] != nullptr || act.pact[3] != nullptr)) {
            RMLOG(4, "*** target not active (mon=%s/%s target=%s/%s) ***", r.sztype, r.szname,
                  r.szreltype, r.szrelname);
            if (r.szrelname[0] != '\0') {
                RMEVENT(rm_ev::target_not_active, r.szrelname);
            } else if (r.ntiming == 0) {
                RMEVENT(rm_ev::no_group_active);
            } else {
                RMEVENT(rm_ev::target_not_active, target);
            }
        }
        return RM_OK;
    }
    if (act.td.pref != nullptr) {
        int ret = act.td.pref->wait_left(1000000);
        if (ret != 0) {
            RMLOG(2, "recovering. (ret=%d type=%s rsc=%s curact=%d tid=%#lx ref=%p)", ret, r.sztype,
                  r.szname, act.ncuract, static_cast<unsigned long>(act.td.tid),
                  static_cast<void*>(act.td.pref));
            return RM_OK;
        }
        rm_retire_tail(act.td);
        act.td.tid = 0;
    }
    auto read_final = [&r]() {
        int ret = shmrm_getmonfinactcnt(r.sztype, r.szname, &r.nfinal_cur);
        if (ret != 0) {
            RMLOG(1, "shmrm_getmonfinactcnt() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype,
                  r.szname);
            return false;
        }
        r.npreact_cur = r.nfinal_cur;
        return true;
    };
    int n = 4;
    for (int step = 0; step < 4 && n == 4; ++step) {
        if (act.pact[step] == nullptr) continue;
        int ret = 0;
        bool room = false;
        if (step == 0) {
            ret = shmrm_getmonscriptcnt(r.sztype, r.szname, &r.nscript_cur);
            if (ret != 0)
                RMLOG(1, "shmrm_getmonscriptcnt() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype,
                      r.szname);
            room = ret == 0 && static_cast<unsigned>(r.nscript_cur) < r.nscript_max;
        } else if (step == 1) {
            ret = shmrm_getmonrestartcnt(r.sztype, r.szname, &r.nrestart_cur);
            if (ret != 0)
                RMLOG(1, "shmrm_getmonrestartcnt() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype,
                      r.szname);
            room = ret == 0 && static_cast<unsigned>(r.nrestart_cur) < r.nrestart_max;
        } else if (step == 2) {
            ret = shmrm_getmonfo(r.sztype, r.szname, &r.nfo_cur);
            if (ret != 0)
                RMLOG(1, "shmrm_getmonfo() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype,
                      r.szname);
            room = ret == 0 && static_cast<unsigned>(r.nfo_cur) < r.nfo_max;
        } else {
            room = read_final() &&
                   (r.nfinal_max == 0 || static_cast<unsigned>(r.nfinal_cur) < r.nfinal_max);
        }
        if (room) n = step;
    }
    if (act.pact[3] == nullptr) read_final();
    if (n == 3 && settings->conf.chksurvive == 1 && rm_check_srvstat(pmon, survive) == 0)
        return RM_OK;
    if ((n == 1 || n == 2 || (n == 3 && (r.naction == 2 || r.naction == 16))) &&
        rm_check_recvtarget(pmon) == 0)
        return RM_OK;
    if (settings->regpol.count > 0) {
        int ret = reg_get(RM_TYPE, settings->regpol.file, 1, 4, &r.nsysdn_c);
        if (ret != 0 && ret != 12)
            RMLOG(1, "reg_get() failed. (type=%s rsc=%s ret=%d)", r.sztype, r.szname, ret);
    }
    if (r.bmltag == 0 && r.erractflag != 0) {
        if (n == 1 || n == 2) {
            rm_execfile_preact(r.sztype, r.szname, n);
        } else if ((n == 3 || n == 4) &&
                   (r.nfinal_max == 0 || static_cast<unsigned>(r.npreact_cur) < r.nfinal_max)) {
            bool run = !is_server_stop(act.pact[3]) || settings->regpol.count < 1 ||
                       r.nsysdn_c < settings->regpol.count;
            if (run) {
                rm_execfile_preact(r.sztype, r.szname, n);
                ++r.npreact_cur;
                if (act.pact[3] == nullptr) {
                    int ret = shmrm_setmonfinactcnt(r.sztype, r.szname, r.npreact_cur);
                    if (ret != 0)
                        RMLOG(1, "shmrm_setmonfinactcnt() failed. (type=%s rsc=%s ret=%d)",
                              r.sztype, r.szname, ret);
                }
            }
        }
    }
    if (n == 4) return RM_OK;
    act.ncuract = n;
    if (rm_test_cancel(ref) == 0) return RM_CANCELLED;
    if (n == 3 && act.pact[3] != rm_act_grp_stop && act.pact[3] != rm_act_rsc_stop &&
        r.stopgrp != 0) {
        int ret = rm_stopgrp_preact(pmon);
        if (ret != 0) {
            RMLOG(1, "group stop failed before final action. (ret=%d)", ret);
        } else {
            RMLOG(4, "group stop succeeded before final action.");
        }
    }
    int last = 0;
    if (act.nsync[n] == 1) {
        act.pact[n](pmon);
        // The cancellation test after a synchronous action stands for its result.
        last = 1;
    } else {
        if (!rm_thread_add(act.td)) {
            RMLOG(1, "cs_thread_add() failed. (ret=%d type=%s rsc=%s)", 6, r.sztype, r.szname);
            return RM_OK;
        }
        rm_join_ended_tails();
        act.running.fetch_add(1, std::memory_order_relaxed);
        int ret = act.td.pref->start(rm_action_thread, pmon);
        if (ret != RM_OK) {
            act.running.fetch_sub(1, std::memory_order_relaxed);
            RMLOG(1, "rm_createthread() failed. (ret=%d type=%s rsc=%s)", ret, r.sztype, r.szname);
            delete act.td.pref;
            act.td.pref = nullptr;
            return RM_OK;
        }
        act.td.pref->wait_entered();
        act.td.tid = act.td.pref->tid();
    }
    if (settings->regpol.count > 0 && n > 2 && halt_withheld_action(r.naction) &&
        r.nsysdn_c >= settings->regpol.count)
        return RM_OK;
    // The action's thread, started above, may be counting itself meanwhile.
    auto count = [](int& c) { return std::atomic_ref<int>(c).load(); };
    RMLOG(last != 0 ? 1 : 4,
          "*** recovery (act=%d spt=%d/%u rs=%d/%u fo=%d/%u final=%d/%u type=%s rsc=%s "
          "rtype=%s rrsc=%s tid=%#lx ref=%p) ***",
          act.ncuract, count(r.nscript_cur), r.nscript_max, count(r.nrestart_cur), r.nrestart_max,
          count(r.nfo_cur), r.nfo_max, count(r.nfinal_cur), r.nfinal_max, r.sztype, r.szname,
          r.szreltype, r.szrelname, static_cast<unsigned long>(act.td.tid),
          static_cast<void*>(act.td.pref));
    return RM_OK;
}
