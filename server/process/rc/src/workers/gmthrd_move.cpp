// A group changing server: the move thread (source alive: order the source to stop the
// group, then start it here) and the failover thread (source gone: start here what was
// active there), both handing a prepared resource table to the group start. Also the
// marking family that selects resources by following the dependency lists.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "rc.h"
#include "shmrm.h"

namespace {

// Returns the index of the first area that matches, or -1. A null type matches every type. Both
// comparisons stop at the field size, so a name that fills its field without a terminator still
// compares correctly.
int find(const RC_OPERATE_RSCAREAS* t, const char* name, const char* type) {
    for (int i = 0; i < t->num; ++i) {
        const MOX_RSC_COMMON* r = t->areas[i].rscinfo;
        if (std::strncmp(r->name, name, sizeof r->name) != 0) continue;
        if (type != nullptr && std::strncmp(r->type, type, sizeof r->type) != 0) continue;
        return i;
    }
    return -1;
}

// The resource's current server as a name: "" for none, "???" when undetermined.
int rsc_server(const RC_OPERATE_RSCAREA& a, int* id, std::string* name) {
    if (int ret = shmrm_getrscsv(a.grpname, a.rscinfo->type, a.rscinfo->name, id); ret != 0)
        return ret;
    // The ids -1 and -2 are answered here, so from this function rc_gmint_chgsrvname gets neither
    // of them.
    if (*id == -1) {
        name->clear();
        return 0;
    }
    if (*id == -2) {
        *name = "???";
        return 0;
    }
    char buf[256] = "";
    if (int ret = rc_gmint_chgsrvname(*id, buf); ret != 0) return ret;
    *name = buf;
    return 0;
}

// Sets the mark whatever it was before and traces the old value. Nothing in the marking family
// clears a mark, so several calls on one table add up.
void set_mark(RC_OPERATE_RSCAREA& a, const char* type) {
    if (type != nullptr)
        RCTR(16, "set (%s->TRUE) (rscname=%s, typename=%s)", a.mark != 0 ? "TRUE" : "FALSE",
             a.rscinfo->name, type);
    else
        RCTR(16, "set (%s->TRUE) (rscname=%s)", a.mark != 0 ? "TRUE" : "FALSE", a.rscinfo->name);
    a.mark = 1;
}

// Marks resource `i` unless `actonly` finds it on another server.
void mark_here(RC_OPERATE_RSCAREA& a, int actonly) {
    if (actonly == 1) {
        int id = -1;
        std::string name;
        if (int ret = shmrm_getrscsv(a.grpname, a.rscinfo->type, a.rscinfo->name, &id); ret != 0) {
            RCTR(2, "shmrm_getrscsv(%s,%s,%s) failed(%#x), assuming rsc stop.", a.grpname,
                 a.rscinfo->type, a.rscinfo->name, static_cast<unsigned>(ret));
            return;
        }
        if (id == -1) return;
        if (id == -2) {
            name = "???";
        } else {
            char buf[256] = "";
            if (int ret = rc_gmint_chgsrvname(id, buf); ret != 0) {
                RCTR(1, "rc_gmint_chgsrvname(%d) failed(%d)", id, ret);
                return;
            }
            name = buf;
        }
        if (name != rc_localsrvname) return;
    }
    set_mark(a, nullptr);
}

// The walk visits each resource once per call, so dependency cycles end.
void walk(RC_OPERATE_RSCAREAS* t, int i, bool down, int actonly, const char* type,
          std::vector<bool>& seen) {
    // A name that find does not know arrives as -1 and ends this branch without an error.
    if (i < 0 || seen[static_cast<size_t>(i)]) return;
    // Set before the recursion: if A lists B and B lists A, the second visit to A returns at once
    // instead of recursing without end.
    seen[static_cast<size_t>(i)] = true;
    RC_OPERATE_RSCAREA& a = t->areas[i];
    const char* list = down ? a.depend : a.depended;
    // The list is a run of terminated strings closed by an empty one, so two names are stored as
    // "b\0c\0\0"; a null list counts as empty.
    for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
        walk(t, find(t, p, type), down, actonly, type, seen);
    // The mark comes after the list: if A lists B and B lists C, a walk from A marks C, B, A. A
    // resource that mark_here leaves out has still had its list followed. With a type, find
    // accepts that type alone, so a chain is cut at the first resource of another type.
    if (type != nullptr)
        set_mark(a, type);
    else
        mark_here(a, actonly);
}

// Each call starts with a fresh seen list, one entry per area, so a later call from another
// resource follows shared dependencies again. An unknown start name marks nothing.
void mark_from(RC_OPERATE_RSCAREAS* t, const char* name, bool down, int actonly, const char* type) {
    std::vector<bool> seen(static_cast<size_t>(t->num), false);
    walk(t, find(t, name, type), down, actonly, type, seen);
}

// Changes the shared counter under its mutex. Each raise needs a matching lower, which the move
// thread ensures with its counted variable.
void api_count(int delta) {
    std::lock_guard<std::mutex> lock(rc_grpint_api_gm_mutex);
    rc_gmthrd_apiclcnt += delta;
}

int result_from(void* r) {
    return static_cast<int>(reinterpret_cast<intptr_t>(r));
}

// A thread function returns void*, so the int code travels as a pointer value, not as the address
// of anything; result_from turns it back.
void* result_of(int r) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

}  // namespace

// Follows the depend lists from rscname, which is itself a candidate for the mark; rc_gmthrd_xxxup
// does the same over the depended lists.
void rc_gmthrd_xxxdown(RC_OPERATE_RSCAREAS* t, const char* rscname, int actonly) {
    mark_from(t, rscname, true, actonly, nullptr);
}

void rc_gmthrd_xxxup(RC_OPERATE_RSCAREAS* t, const char* rscname, int actonly) {
    mark_from(t, rscname, false, actonly, nullptr);
}

// Goes through the table itself and follows no lists.
void rc_gmthrd_xxxall(RC_OPERATE_RSCAREAS* t, int actonly) {
    for (int i = 0; i < t->num; ++i) mark_here(t->areas[i], actonly);
}

// The typed variants mark without asking where a resource runs; the 0 passed for actonly has no
// effect once a type is given.
void rc_gmthrd_xxxdown_type(RC_OPERATE_RSCAREAS* t, const char* rscname, const char* type) {
    mark_from(t, rscname, true, 0, type);
}

void rc_gmthrd_xxxup_type(RC_OPERATE_RSCAREAS* t, const char* rscname, const char* type) {
    mark_from(t, rscname, false, 0, type);
}

void rc_gmthrd_xxxall_type(RC_OPERATE_RSCAREAS* t, const char* type) {
    for (int i = 0; i < t->num; ++i)
        if (std::strncmp(t->areas[i].rscinfo->type, type, sizeof t->areas[i].rscinfo->type) == 0)
            set_mark(t->areas[i], type);
}

// Steps run inside a do/while(false) block: a failure sets result and breaks to the common end,
// which writes the closing events and releases what was taken. The variables handed and counted
// record how far the thread got.
void* rc_gmthrd_movegrp_thread(void* param) {
    auto* info = static_cast<THINFO*>(param);
    char grp[32] = "";
    char src[256] = "";
    // Names are copied out because info is handed on later and not read after that. The buffers
    // start zeroed and the copy leaves out the last byte, so both strings stay terminated.
    std::memcpy(grp, info->grpname, sizeof grp - 1);
    std::memcpy(src, info->srvname, sizeof src - 1);
    int result = 0;
    bool handed = false;
    bool counted = false;
    RC_OPERATE_RSCAREAS* t = nullptr;
    int env = 0;
    if (int ret = shmrm_getgrpenv(grp, &env); ret != 0) {
        RCTR(1, "shmrm_getgrpenv() failed(%#x).", static_cast<unsigned>(ret));
        rc_gmint_setgrpflg(grp, -1);
        result = RC_ERROR_SHM;
        env = 0;  // the failure ends as a failover's
    }
    // The low two bits equal to 1 mean a move, and any other value is treated as a failover. For
    // example 0x1005 is a move (5 & 3 = 1), a migration (0x1000) and has bit 0x4 set.
    const bool move = (env & 0x3) == 1;
    const bool migrate = move && (env & 0x3000) != 0;
    const bool bit4 = (env & 0x4) != 0;
    do {
        if (result != 0) break;
        if (!move) {
            enterevt_grpfo_strt(grp, src, rc_localsrvname);
            RCEVT(rc_ev::group_failing_over, grp);
        } else if (migrate) {
            enterevt_grpmigrate_strt(grp, src, rc_localsrvname);
            RCEVT(rc_ev::group_migrating, grp);
        } else {
            enterevt_grpmove_strt(grp, src, rc_localsrvname);
            RCEVT_EITHER(bit4, rc_ev::group_moving_home, rc_ev::group_moving, grp);
        }
        if ((result = rc_gmthrd_alloc_area(grp, &t, nullptr, nullptr)) != 0) break;
        for (int i = 0; i < t->num; ++i) {
            RC_OPERATE_RSCAREA& a = t->areas[i];
            int id = -1;
            std::string where;
            if (int ret = shmrm_getrscsv(grp, a.rscinfo->type, a.rscinfo->name, &id); ret != 0) {
                RCTR(1, "failed to get rscsv(%s,%s,%s)", grp, a.rscinfo->type, a.rscinfo->name);
                result = RC_ERROR_SHM;
                break;
            }
            if (int ret = rsc_server(a, &id, &where); ret != 0) {
                RCTR(1, "rc_gmint_chgsrvname() failed(%d,%s)", ret, a.rscinfo->name);
                result = RC_ERROR_SHM;
                break;
            }
            RCTR(4, "rscsv success(%s,%s,%s, srv=[%s]) pthinfo->srvname=[%s]", grp, a.rscinfo->type,
                 a.rscinfo->name, where.c_str(), src);
            // Marks the resources recorded on the source together with what their depend lists
            // reach, without regard to where those dependencies run.
            if (where == src) {
                rc_gmthrd_xxxdown(t, a.rscinfo->name, 0);
            } else if (std::strcmp(a.rscinfo->type, "vm") == 0 && (env & 0x2000) != 0) {
                RCTR(4, "rsc(%s) offline -> mark for MIGRATE_EXT", a.rscinfo->name);
                rc_gmthrd_xxxdown(t, a.rscinfo->name, 0);
            }
        }
        // The breaks in the loop above leave the for loop alone, so the result has to be tested
        // again to leave the outer block.
        if (result != 0) break;
        RC_TALKDAT_GRP_STOP_IN req{};
        req.cmn.code = RC_TALK_GRP_STOP;
        std::memcpy(req.name, grp, sizeof req.name - 1);
        // 0x1000 wins if both migration bits are set. An env of 0x1005 gives 0x1020, then 0x1024
        // with bit 0x4. rc_gmthrd_stoprsc_thread tests the group environment for the same 0x20 and
        // 0x1000 pattern; the 0x30 of a failover does not match it.
        uint32_t stopenv = !move                 ? 0x30
                           : (env & 0x1000) != 0 ? 0x1020
                           : (env & 0x2000) != 0 ? 0x2020
                                                 : 0x20;
        if (bit4) stopenv |= 0x4;
        req.env = stopenv;
        // Raised before the stop request and lowered at the very end, so the count also covers the
        // start of the group.
        api_count(1);
        counted = true;
        if (int ret = rc_apiclw_rc_talk(src, &req, sizeof req, nullptr, nullptr); ret != 0) {
            RCTR(1, "rc_talk(grpstop,fsv:%s,grp:%s) failed(ret:0x%08x)", src, grp,
                 static_cast<unsigned>(ret));
            RCTR(4, "rc_gmint_setgrpflg(%s,-1)", grp);
            rc_gmint_setgrpflg(grp, -1);
            // Codes from 0x8000000 upwards are passed on unchanged; a smaller one, such as 5,
            // becomes RC_ERROR_API.
            result = ret >= 0x8000000 ? ret : RC_ERROR_API;
            break;
        }
        // Reached once the stop request has succeeded; the error branch below relies on this
        // pending status to tell whether the start wrote another one.
        if (int ret = shmrm_setgrpstat(grp, MOX_STATUS_ONLINE_PENDING); ret != 0) {
            RCTR(1, "shmrm_setgrpstat(grp:%s) failed(%#x).", grp, static_cast<unsigned>(ret));
            rc_gmint_setgrpflg(grp, -1);
            result = RC_ERROR_SHM;
            break;
        }
        RCEVT(rc_ev::group_starting, grp);
        // The start function is called directly in this thread, with the table and call mode set
        // beforehand. The table is only lent: it is freed below after the call returns. Once
        // handed is set, this thread no longer deletes the THINFO entry.
        info->rscareas = t;
        info->callmode = THINFO_FUNCCALL;
        handed = true;
        result = result_from(rc_gmthrd_strtgrp_thread(info));
        // In this one case the group flag is kept and read merely for the trace, and the code
        // becomes RC_ERROR_ONLINE. If the flag can't be read, it is set to -1 as on the other
        // paths, success included.
        if (rc_srv_end != 0 && result == 0x8000017) {
            int flag = -1;
            if (int ret = shmrm_getgrpflag(grp, &flag); ret != 0) {
                RCTR(1, "shmrm_getgrpflag(%s) failed(%#x).", grp, static_cast<unsigned>(ret));
                RCTR(4, "rc_gmint_setgrpflg(%s,-1)", grp);
                rc_gmint_setgrpflg(grp, -1);
            } else {
                RCTR(4, "not clear grpflg(%s,%d)", grp, flag);
            }
            result = RC_ERROR_ONLINE;
        } else {
            RCTR(4, "rc_gmint_setgrpflg(%s,-1)", grp);
            rc_gmint_setgrpflg(grp, -1);
        }
        if (result != 0) {
            int stat = MOX_STATUS_ONLINE_PENDING;
            if (int ret = shmrm_getgrpstat(grp, &stat); ret != 0)
                RCTR(1, "shmrm_getgrpstat(grp:%s) failed(%#x).", grp, static_cast<unsigned>(ret));
            // A status other than pending was set elsewhere and is left alone. stat starts as
            // pending, so a failed read that leaves it untouched still ends in the error status.
            if (stat == MOX_STATUS_ONLINE_PENDING)
                if (int ret = shmrm_setgrpstat(grp, MOX_STATUS_ERROR); ret != 0)
                    RCTR(1, "shmrm_setgrpstat(grp:%s) failed(%#x).", grp,
                         static_cast<unsigned>(ret));
        }
    } while (false);
    // The closing event uses the same conditions as the opening one, so a move, migration or
    // failover is closed as the kind it was opened as.
    const bool ok = result == 0;
    if (move && migrate) {
        (ok ? enterevt_grpmigrate_end : enterevt_grpmigrate_fail)(grp, src, rc_localsrvname);
        RCEVT_EITHER(ok, rc_ev::group_migrated, rc_ev::group_migration_failed, grp);
    } else if (move) {
        (ok ? enterevt_grpmove_end : enterevt_grpmove_fail)(grp, src, rc_localsrvname);
        if (bit4)
            RCEVT_EITHER(ok, rc_ev::group_moved_home, rc_ev::group_move_home_failed, grp);
        else
            RCEVT_EITHER(ok, rc_ev::group_moved, rc_ev::group_move_failed, grp);
    } else {
        (ok ? enterevt_grpfo_end : enterevt_grpfo_fail)(grp, src, rc_localsrvname);
        RCEVT_EITHER(ok, rc_ev::group_failed_over, rc_ev::group_failover_failed, grp);
    }
    if (!handed) rc_thinfo_del(grp, 1);
    rc_gmthrd_free_area(t);
    if (counted) api_count(-1);
    return result_of(result);
}

// Sends no stop request and leaves the group flag and group status alone; it selects resources,
// calls the group start directly and reports the outcome as a failover.
void* rc_gmthrd_fovrgrp_thread(void* param) {
    auto* info = static_cast<THINFO*>(param);
    char grp[32] = "";
    char org[256] = "";
    std::memcpy(grp, info->grpname, sizeof grp - 1);
    std::memcpy(org, info->orgsrvname, sizeof org - 1);
    info->rscareas = nullptr;
    enterevt_grpfo_strt(grp, org, rc_localsrvname);
    RC_OPERATE_RSCAREAS* t = nullptr;
    bool handed = false;
    int result = rc_gmthrd_alloc_area(grp, &t, nullptr, nullptr);
    if (result == 0) {
        bool any = false;
        for (int i = 0; i < t->num; ++i) {
            RC_OPERATE_RSCAREA& a = t->areas[i];
            int id = -1;
            if (shmrm_getrscsv(grp, a.rscinfo->type, a.rscinfo->name, &id) != 0) {
                RCTR(1, "failed to get rscsv(%s,%s,%s)", grp, a.rscinfo->type, a.rscinfo->name);
                // A failed lookup skips this resource instead of ending the failover, unlike in
                // the move thread.
                continue;
            }
            RCTR(4, "rscsv success(%s,%s,%s, srv=[%d])", grp, a.rscinfo->type, a.rscinfo->name, id);
            RCTR(4, "pthinfo->srvname=[%s]", info->srvname);
            // Any recorded server counts, including the undetermined -2. With ids 2, -1, -1 the
            // first resource and its dependencies are marked.
            if (id != -1) {
                rc_gmthrd_xxxdown(t, a.rscinfo->name, 0);
                any = true;
            }
        }
        // Also reached when every lookup failed. The 0 makes rc_gmthrd_xxxall mark all resources
        // wherever they are recorded.
        if (!any) {
            RCTR(2, "force failover(%s)(no failover resource).", grp);
            rc_gmthrd_xxxall(t, 0);
        }
        info->rscareas = t;
        info->callmode = THINFO_FUNCCALL;
        handed = true;
        result = result_from(rc_gmthrd_strtgrp_thread(info));
    }
    (result == 0 ? enterevt_grpfo_end : enterevt_grpfo_fail)(grp, org, rc_localsrvname);
    RCEVT_EITHER(result == 0, rc_ev::group_failed_over, rc_ev::group_failover_failed, grp);
    // Before the handover, as when the table could not be built, the entry is still this thread's
    // to delete.
    if (!handed) rc_thinfo_del(grp, 1);
    rc_gmthrd_free_area(t);
    return result_of(result);
}
