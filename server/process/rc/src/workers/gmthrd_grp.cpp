// Group start and stop on this server. The start activates the marked resources in
// dependency waves: a wave takes every waiting resource whose dependencies are done, runs
// one resource thread per resource and joins them all before the next wave is chosen; the
// stop does the same in reverse (a resource waits for those that depend on it). The thread
// then writes the group's resulting status, raises its events and releases the group's
// worker registration. A wave that chooses nothing ends the loop, so a dependency cycle
// leaves its resources not started instead of hanging.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpuctrl.h"
#include "enterevt.h"
#include "gmint.h"
#include "gmthrd.h"
#include "moxxml.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

namespace {

// These three values drive RC_OPERATE_RSCAREA::flag, which moves from waiting to chosen to done.
// Done means that no further wave needs to handle the resource, not that it succeeded: unmarked
// resources, skipped ones and failed launches carry it too.
constexpr int kWaiting = 0;
constexpr int kChosen = 1;
constexpr int kDone = 2;
// Exit value of a full start that was given up because the server is stopping; it sets that case
// apart from the RC_ERROR_ results.
constexpr int kCancelled = 0x8000017;

struct Rsc {
    std::string type, name;
};

// Copies the type and name out of their fixed-size fields. strnlen bounds each read, so a field
// filled to its last byte without a terminator is still read correctly.
Rsc rsc_of(const RC_OPERATE_RSCAREA& a) {
    return {std::string(a.rscinfo->type, strnlen(a.rscinfo->type, sizeof a.rscinfo->type)),
            std::string(a.rscinfo->name, strnlen(a.rscinfo->name, sizeof a.rscinfo->name))};
}

// Linear search by resource name, bounded by the field size. It returns -1 for a name that is not
// in this table, which choose_wave treats as a dependency that does not hold anything back.
int index_of(const RC_OPERATE_RSCAREAS* t, const char* name) {
    for (int i = 0; i < t->num; ++i)
        if (std::strncmp(t->areas[i].rscinfo->name, name, sizeof t->areas[i].rscinfo->name) == 0)
            return i;
    return -1;
}

// Returns 0 or the shared memory error, which is already traced here. Callers may use *stat only
// after a 0 return.
int rsc_status(const RC_OPERATE_RSCAREA& a, int* stat) {
    Rsc r = rsc_of(a);
    int ret = shmrm_getrscstat(a.grpname, r.type.c_str(), r.name.c_str(), stat);
    if (ret != 0)
        RCTR(1, "shmrm_getrscstat(rsc:%s) failed(%#x).", r.name.c_str(),
             static_cast<unsigned>(ret));
    return ret;
}

// One wave: launch every chosen resource's thread, join them; the chosen become done.
void run_wave(RC_OPERATE_RSCAREAS* t, bool start) {
    // Holds the indexes of threads that really were created, so the join loop never touches the
    // thread field of a resource that was not launched.
    std::vector<int> launched;
    for (int i = 0; i < t->num; ++i) {
        RC_OPERATE_RSCAREA& a = t->areas[i];
        if (a.flag != kChosen) continue;
        Rsc r = rsc_of(a);
        // The pending status goes into shared memory before the thread exists. Written after the
        // launch, it could overwrite the final status of a thread that finished quickly.
        const int pending = start ? MOX_STATUS_ONLINE_PENDING : MOX_STATUS_OFFLINE_PENDING;
        if (int ret = shmrm_setrscstat(a.grpname, r.type.c_str(), r.name.c_str(), pending);
            ret != 0) {
            RCTR(1, "shmrm_setrscstat(rsc:%s) failed(%#x).", r.name.c_str(),
                 static_cast<unsigned>(ret));
            // Without the pending status no thread is launched. Marking the resource done keeps it
            // from being chosen again in each wave; its status in the segment then decides whether
            // it counts as an error.
            a.flag = kDone;
            continue;
        }
        RCEVT_EITHER(start, rc_ev::resource_starting, rc_ev::resource_stopping, r.name.c_str());
        // The thread works on the element inside the table itself, so the table must neither move
        // nor be freed until the join below has returned.
        int ret = rc_pthread_create(
            &a.thread, nullptr, start ? rc_gmthrd_strtrsc_thread : rc_gmthrd_stoprsc_thread, &a);
        if (ret != 0) {
            RCTR(1, "rc_pthread_create(grp:%s,rsc:%s) failed(%d).", a.grpname, r.name.c_str(), ret);
            // The pending status written above stays behind here. Being neither ONLINE nor
            // OFFLINE, it makes the final check of the calling thread set the group to
            // MOX_STATUS_ERROR.
            a.flag = kDone;
            continue;
        }
        launched.push_back(i);
    }
    // Launching and joining are separate loops so that the resources of one wave run in parallel.
    // The flag turns to done whatever the outcome; success is read from shared memory afterwards.
    for (int i : launched) {
        if (int ret = pthread_join(t->areas[i].thread, nullptr); ret != 0)
            RCTR(1, "pthread_join() failed(%d).", ret);
        t->areas[i].flag = kDone;
    }
}

// Chooses the next wave; false when nothing could be chosen.
bool choose_wave(RC_OPERATE_RSCAREAS* t, bool start, int bskip) {
    bool any = false;
    for (int i = 0; i < t->num; ++i) {
        RC_OPERATE_RSCAREA& a = t->areas[i];
        if (a.flag == kDone) continue;
        // With bskip 1, a start passes over a resource that is already in ONLINE_FAILURE instead
        // of trying it again. If its status cannot be read, it goes through the normal dependency
        // check.
        if (start && bskip == 1) {
            int stat = 0;
            if (rsc_status(a, &stat) == 0 && stat == MOX_STATUS_ONLINE_FAILURE) {
                RCTR(4, "rsc(%s) is ONLINE_FAILURE: skip", a.rscinfo->name);
                a.flag = kDone;
                continue;
            }
        }
        bool ready = true;
        // The list is a run of NUL-terminated names closed by an empty one. A start looks at what
        // the resource depends on, a stop at what depends on it.
        const char* list = start ? a.depend : a.depended;
        for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
            int j = index_of(t, p);
            // The test is against kDone, so a resource chosen earlier in this same pass still
            // blocks. With B depending on A, the first pass chooses A and leaves B waiting, and
            // the next pass, after A's thread is joined, chooses B.
            if (j >= 0 && t->areas[j].flag != kDone) ready = false;
        }
        if (ready) {
            a.flag = kChosen;
            any = true;
        }
    }
    return any;
}

// Waiting resources and errors among the marked ones after a wave.
struct Count {
    int waiting = 0, errors = 0;
};

// Sets bit 0x8 of the environment word for the first disk-class resource in failure.
void mark_disk_failure(RC_OPERATE_RSCAREAS* t, const char* grp) {
    static const char* disk_types[] = {"disk", "raw", "nas", "vxvol", "md"};
    for (int i = 0; i < t->num; ++i) {
        const RC_OPERATE_RSCAREA& a = t->areas[i];
        // Looks at finished resources. Since the start loop calls this ahead of each choice, a
        // failure from the previous wave is recorded before the next wave runs.
        if (a.flag != kDone) continue;
        Rsc r = rsc_of(a);
        int cls = 0;
        std::string key = "/root/" + r.type + "/class";
        int ret = rc_get_int(key.c_str(), &cls);
        // Return code 4 is not traced as a failure; like other nonzero codes it leads to the
        // fallback on type names below.
        if (ret != 0 && ret != 4)
            RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
        bool disk = cls == 1;
        // The class setting wins when it is present and nonzero: class 1 is a disk, and class 2 is
        // not, even for type "disk". The name list decides only when the read failed or gave 0.
        if (!disk && (ret != 0 || cls == 0))
            for (const char* d : disk_types) disk = disk || r.type == d;
        int stat = 0;
        if (!disk || rsc_status(a, &stat) != 0 || stat != MOX_STATUS_ONLINE_FAILURE) continue;
        int env = 0;
        if (int e = shmrm_getgrpenv(grp, &env); e != 0) {
            RCTR(1, "shmrm_getgrpenv(grp:%s) failed(%#x).", grp, static_cast<unsigned>(e));
            return;
        }
        // The word is read and written back with the bit added, so its other bits, which carry the
        // start and stop causes, are kept. One failed disk is enough, hence the return after it.
        if (int e = shmrm_setgrpenv(grp, env | 0x8); e != 0)
            RCTR(1, "shmrm_setgrpenv(grp:%s) failed(%#x).", grp, static_cast<unsigned>(e));
        return;
    }
}

// A resource with actaction 0 that failed counts as an error only when a failover target
// for it exists (the final actions then fail the group over).
bool count_for_failover(const RC_OPERATE_RSCAREA& a, const char* grp, int bskip) {
    if (bskip == 1) {
        RCTR(4, "bskip is TRUE(grp:%s,rsc:%s): not errchk", grp, a.rscinfo->name);
        return false;
    }
    // A nonzero return from the lookup is taken as having no target, so the failure is then not
    // counted and the start goes on with the remaining waves.
    char target[256] = "";
    if (int ret = rc_gmint_getrscfonode(grp, a.rscinfo->name, target); ret != 0) {
        RCTR(4, "getrscfonode(grp:%s,rsc:%s) failed(%#x): not errchk", grp, a.rscinfo->name,
             static_cast<unsigned>(ret));
        return false;
    }
    RCTR(4, "getrscfonode(grp:%s,rsc:%s,sv:%s): errchk", grp, a.rscinfo->name, target);
    return true;
}

// Findings of the last pass over the table. error means a status other than ONLINE or OFFLINE, or
// one that could not be read; online means at least one resource is up; rsc_ok means the named
// resource of a partial run reached its goal, online for a start and offline for a stop.
struct Marks {
    bool error = false, online = false, rsc_ok = false;
};

// Keeps a private copy of the group name and remembers whether the worker registration is still
// held. release() acts once, so the common tail of both threads can call it even after a branch
// has already done so.
struct ThreadEnd {
    char grp[32];
    bool registered = true;
    void release() {
        if (registered) rc_thinfo_del(grp, 1);
        registered = false;
    }
};

// Adjusts the shared counter under its mutex. The start thread adds 1 on entry and takes 1 away on
// its single way out, so a new early return there would leave the count too high.
void api_count(int delta) {
    std::lock_guard<std::mutex> lock(rc_grpint_api_gm_mutex);
    rc_gmthrd_apiclcnt += delta;
}

// Passes the int result as the thread's exit value; the step through intptr_t gives the integer
// the width of a pointer.
void* result_of(int r) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(r));
}

// A group whose resource table cannot be built (a setting a resource needs is missing) had
// none of its agents run: the start fails as a start does, the group shown failed here and
// the failure raised, instead of the group staying "starting" for every status command.
void start_refused(const char* grp, int ret) {
    RCTR(1, "group(%s) NG: its resources cannot be read(%#x).", grp, static_cast<unsigned>(ret));
    rc_gmint_setgrpsrv(grp, rc_localsrvname);
    if (int r = shmrm_setgrpstat(grp, MOX_STATUS_ERROR); r != 0)
        RCTR(1, "shmrm_setgrpstat(grp:%s) failed(%#x).", grp, static_cast<unsigned>(r));
    RCEVT(rc_ev::group_start_failed, grp);
}

// Whether every resource of the group is offline in the segment: then no agent of it runs
// here, and a stop that cannot build the group's resource table has nothing to stop.
bool nothing_started(const char* grp) {
    std::vector<std::string> names;
    // Doubt counts as started: a failed listing, type lookup or status read returns false, as does
    // a status other than OFFLINE. A group with an empty list of names returns true.
    if (rc_enum_rsc_names(grp, &names) != 0) return false;
    for (const std::string& n : names) {
        char type[32] = "";
        char owner[32] = "";
        int stat = 0;
        if (rc_gmint_chgrsctype(n.c_str(), type, owner) != 0 ||
            shmrm_getrscstat(grp, type, n.c_str(), &stat) != 0 || stat != MOX_STATUS_OFFLINE)
            return false;
    }
    return true;
}

}  // namespace

// Thread entry for a group start. An empty resource name in param means the whole group, otherwise
// a partial start around that resource. It settles the table, runs the waves, derives the group
// status from all resources, and hands a failure to rc_gmthrd_rscerract.
void* rc_gmthrd_strtgrp_thread(void* param) {
    auto* info = static_cast<THINFO*>(param);
    ThreadEnd end{};
    // Name, resource name and bskip are copied out at the start, and info is not read again once
    // the registration has been released. The last byte is forced to NUL because memcpy copies the
    // field as it is.
    std::memcpy(end.grp, info->grpname, sizeof end.grp);
    end.grp[sizeof end.grp - 1] = '\0';
    const char* grp = end.grp;
    const std::string rscname(info->rscname, strnlen(info->rscname, sizeof info->rscname));
    const bool partial = !rscname.empty();
    const int bskip = info->bskip;
    int bfact = 0;
    api_count(1);
    int result = 0;
    // own is set only when this thread builds the table itself. A table handed in through info is
    // used through t and is not freed at the end, where own is still null.
    RC_OPERATE_RSCAREAS* own = nullptr;
    auto* t = static_cast<RC_OPERATE_RSCAREAS*>(info->rscareas);
    const bool given = t != nullptr;
    int env = 0;
    int prev = 0;
    int here = -1;
    rc_gmint_chgsrvid(rc_localsrvname, &here);
    // A single-pass loop: break leaves for the common tail, which sets the group time, releases
    // the registration, frees the table and lowers the counter.
    do {
        if (int ret = shmrm_getgrpenv(grp, &env); ret != 0) {
            RCTR(1, "shmrm_getgrpenv() failed(%#x).", static_cast<unsigned>(ret));
            result = RC_ERROR_SHM;
            break;
        }
        // Bits 0xf00 hold the kind of start, and 0x200 and 0x300 are treated as a restart. For
        // example, 0x210 & 0xf00 is 0x200, so that word means a restart.
        const bool restart = (env & 0xf00) == 0x200 || (env & 0xf00) == 0x300;
        RCTR(4, "env: 0x%08x", static_cast<unsigned>(env));
        RCTR(4, "restarting: %s", restart ? "TRUE" : "FALSE");
        if (shmrm_getgrpstat(grp, &prev) != 0) {
            result = RC_ERROR_SHM;
            break;
        }
        // A table that was handed in is used with the marks it already has; only one built here
        // goes through the calls below.
        if (!given) {
            if (int ret = rc_gmthrd_alloc_area(grp, &own, nullptr, nullptr); ret != 0) {
                result = ret;
                // A partial start leaves the group's state to the rest of it.
                if (!partial) start_refused(grp, ret);
                break;
            }
            t = own;
            if (partial) {
                rc_gmthrd_xxxdown(t, rscname.c_str(), 0);
                if (restart) rc_gmthrd_xxxup(t, rscname.c_str(), 1);
            } else {
                rc_gmthrd_xxxall(t, restart ? 1 : 0);
            }
        }
        for (int i = 0; i < t->num && result == 0; ++i) {
            RC_OPERATE_RSCAREA& a = t->areas[i];
            // Resources start out as done, and just the marked ones that are not ONLINE become
            // waiting. An unmarked dependency therefore does not hold back a resource that needs
            // it.
            a.flag = kDone;
            if (a.mark == 0) continue;
            int stat = 0;
            if (rsc_status(a, &stat) != 0) {
                result = RC_ERROR_SHM;
                break;
            }
            a.flag = stat == MOX_STATUS_ONLINE ? kDone : kWaiting;
            Rsc r = rsc_of(a);
            RCTR(4, " * rc_setrscsrv(%s,%s,%s,%s)", grp, r.type.c_str(), r.name.c_str(),
                 rc_localsrvname);
            rc_gmint_setrscsrv(grp, r.type.c_str(), r.name.c_str(), rc_localsrvname);
        }
        if (result != 0) break;
        // A full start is dropped once the server is stopping: the group goes back to OFFLINE
        // before a resource thread has run. A partial start goes on.
        if (rc_srv_end != 0 && !partial) {
            RCTR(2, "Already server stop mode(rc_srv_end is TRUE).");
            RCTR(4, "rc_setgrpsrv(%s,%s) for cancel", grp, rc_localsrvname);
            rc_gmint_setgrpsrv(grp, rc_localsrvname);
            shmrm_setgrpstat(grp, MOX_STATUS_OFFLINE);
            RCTR(2, "Cancel starting group(%s).", grp);
            result = kCancelled;
            break;
        }
        if (rc_srv_end != 0) RCTR(4, "Ignore server stop mode(resource restart is in progress).");
        rc_gmint_cpufreq_grpstart();
        RCTR(4, "rc_setgrpsrv(%s,%s)", grp, rc_localsrvname);
        rc_gmint_setgrpsrv(grp, rc_localsrvname);
        RCTR(4,
             partial ? "group(%s) starting partially..."
             : given ? "group(%s) starting(some)..."
                     : "group(%s) starting(all)...",
             grp);
        // A nonzero result means the wait on other groups did not succeed. No wave runs then, yet
        // the status is still worked out below from what the resources show.
        const int dep = rc_gmint_grpdepend_startwait(grp, info);
        if (dep != 0)
            RCTR(1, "rc_gmint_grpdepend_startwait() failed(%#x).", static_cast<unsigned>(dep));
        Count c;
        do {
            if (dep != 0) break;
            mark_disk_failure(t, grp);
            if (!choose_wave(t, true, bskip)) break;
            run_wave(t, true);
            // Counted afresh from the whole table after each wave, because a resource finished in
            // an earlier wave is still part of the result. An error stops further waves even when
            // resources are waiting.
            c = Count{};
            for (int i = 0; i < t->num; ++i) {
                const RC_OPERATE_RSCAREA& a = t->areas[i];
                if (a.mark == 0) continue;
                if (a.flag != kDone) {
                    ++c.waiting;
                    continue;
                }
                int stat = 0;
                if (rsc_status(a, &stat) != 0) {
                    ++c.errors;
                } else if (stat != MOX_STATUS_ONLINE) {
                    // A nonzero actaction makes a failure an error. With actaction 0 it counts
                    // only if norecovery_rscact is 0, skip_errchk is nonzero and a failover target
                    // is found, and bfact then tells rc_gmthrd_rscerract so. An uncounted failure
                    // is still done, so resources depending on it are started in a later wave.
                    if (a.rscinfo->actaction == 0 && rc_settings()->norecovery_rscact != 0)
                        RCTR(2, "not check rscfonode since norecovery(rscact) is TRUE.");
                    else if (a.rscinfo->actaction != 0)
                        ++c.errors;
                    else if (rc_settings()->skip_errchk != 0 && count_for_failover(a, grp, bskip))
                        ++c.errors, bfact = 1;
                }
            }
        } while (c.errors == 0 && c.waiting > 0);
        RCTR(4, "rc_setgrpsrv(%s,%s)", grp, rc_localsrvname);
        rc_gmint_setgrpsrv(grp, rc_localsrvname);
        Marks m;
        // Unlike the wave count, this looks at unmarked resources too, since the group status
        // covers the whole group. The marks matter only for the thread's result.
        for (int i = 0; i < t->num; ++i) {
            int stat = 0;
            if (rsc_status(t->areas[i], &stat) != 0) {
                m.error = true;
                result = RC_ERROR_SHM;
                break;
            }
            if (t->areas[i].mark != 0 && stat != MOX_STATUS_ONLINE) result = RC_ERROR_ONLINE;
            if (stat == MOX_STATUS_ONLINE) {
                m.online = true;
                if (partial && rscname == t->areas[i].rscinfo->name) m.rsc_ok = true;
            } else if (stat != MOX_STATUS_OFFLINE) {
                m.error = true;
            }
        }
        // An error outranks the rest, and one online resource is enough for ONLINE. With one
        // resource online and a marked one offline, the group is ONLINE while the thread returns
        // RC_ERROR_ONLINE. A table without resources also gives ONLINE if the group wait
        // succeeded.
        int grpstat = MOX_STATUS_ONLINE;
        if (m.error) {
            grpstat = MOX_STATUS_ERROR;
        } else if (!m.online && (t->num > 0 || dep != 0)) {
            grpstat = MOX_STATUS_OFFLINE;
            result = RC_ERROR_ONLINE;
        }
        if (int ret = shmrm_setgrpstat(grp, grpstat); ret != 0)
            RCTR(1, "shmrm_setgrpstat(grp:%s) failed(%#x).", grp, static_cast<unsigned>(ret));
        const bool ok = grpstat == MOX_STATUS_ONLINE;
        if (ok) {
            // A partial start raises the group event only if the group status changed from the one
            // read on entry; a full start raises it each time.
            if (!partial || prev != grpstat) RCEVT(rc_ev::group_started, grp);
            RCTR(4, "group(%s) OK", grp);
            // Failover counts are reset for marked resources that are now online; others keep
            // theirs. A failed reset does not change the result of the start.
            for (int i = 0; i < t->num; ++i) {
                int stat = 0;
                if (t->areas[i].mark == 0 || rsc_status(t->areas[i], &stat) != 0 ||
                    stat != MOX_STATUS_ONLINE)
                    continue;
                Rsc r = rsc_of(t->areas[i]);
                if (int ret = rc_gmint_reset_rsc_focnt(grp, r.type.c_str(), r.name.c_str());
                    ret != 0)
                    RCTR(2, "rc_gmint_reset_rsc_focnt(%s) failed(%#x), ignore", r.name.c_str(),
                         static_cast<unsigned>(ret));
                else
                    RCTR(4, "scheduled resetting rsc_focnt (grpname=[%s], rscname=[%s]).", grp,
                         r.name.c_str());
            }
        } else if (!partial) {
            RCEVT(rc_ev::group_start_failed, grp);
            RCTR(1, "group(%s) NG", grp);
        } else {
            RCTR(1,
                 m.rsc_ok ? "group(%s,rsc:%s) OK(call erract)" : "group(%s,rsc:%s) NG(partially)",
                 grp, rscname.c_str());
        }
        if ((env & 0x3) == 1 && (env & 0xf00) != 0x100) enterevt_grpstrt(grp, rc_localsrvname);
        if (partial)
            RCEVT_EITHER(m.rsc_ok, rc_ev::resource_online, rc_ev::resource_not_online,
                         rscname.c_str());
        if (ok) {
            rc_gmint_resetfocnt(grp);
            end.release();
        } else {
            // The registration goes first, so the group no longer has this worker entered when the
            // recovery action runs.
            end.release();
            // After a failed group wait no recovery action is taken. If the group ended OFFLINE,
            // the server name set before the waves is cleared again.
            if (dep != 0 && grpstat == MOX_STATUS_OFFLINE) {
                RCTR(4, "rc_setgrpsrv(%s,)", grp);
                rc_gmint_setgrpsrv(grp, "");
            } else if (dep == 0) {
                RCTR(1, "ERRACT(ONLINE):grp=%s", grp);
                rc_gmthrd_rscerract(grp, 1, bskip, bfact);
            }
        }
    } while (false);
    // Reached from each break above as well as from a full run; release() does nothing if a branch
    // has already called it.
    rc_gmint_setgrptime(grp, 1);
    end.release();
    rc_gmthrd_free_area(own);
    api_count(-1);
    return result_of(result);
}

// Thread entry for a group stop, built like the start but with the dependency direction turned
// round. It always builds its own table, and the cause bits in the environment word decide how
// server ownership is cleared and whether the stop event is entered.
void* rc_gmthrd_stopgrp_thread(void* param) {
    auto* info = static_cast<THINFO*>(param);
    ThreadEnd end{};
    std::memcpy(end.grp, info->grpname, sizeof end.grp);
    end.grp[sizeof end.grp - 1] = '\0';
    const char* grp = end.grp;
    const std::string rscname(info->rscname, strnlen(info->rscname, sizeof info->rscname));
    const bool partial = !rscname.empty();
    // The environment word as it was in the request. It is kept apart from the one read from
    // shared memory below, and only the ONLINE_PENDING decision uses it.
    const int reqenv = info->grpenv;
    int result = 0;
    RC_OPERATE_RSCAREAS* t = nullptr;
    int prev = 0;
    int here = -1;
    do {
        if (shmrm_getgrpstat(grp, &prev) != 0 || rc_gmint_chgsrvid(rc_localsrvname, &here) != 0) {
            result = RC_ERROR_SHM;
            break;
        }
        if (int ret = rc_gmthrd_alloc_area(grp, &t, nullptr, nullptr); ret != 0) {
            result = ret;
            // With the table unavailable, a full stop still succeeds if the segment shows each
            // resource OFFLINE. The result turns to 0 only after the group status was written;
            // otherwise the error from building the table is returned.
            if (!partial && nothing_started(grp)) {
                RCTR(4, "group(%s): none of its resources was started here.", grp);
                rc_gmint_setgrpsrv(grp, "");
                if (int r = shmrm_setgrpstat(grp, MOX_STATUS_OFFLINE); r == 0) {
                    result = 0;
                    RCEVT(rc_ev::group_stopped, grp);
                } else {
                    RCTR(1, "shmrm_setgrpstat(grp:%s) failed(%#x).", grp, static_cast<unsigned>(r));
                }
            }
            break;
        }
        if (partial)
            rc_gmthrd_xxxup(t, rscname.c_str(), 0);
        else
            rc_gmthrd_xxxall(t, 0);
        int env = 0;
        for (int i = 0; i < t->num && result == 0; ++i) {
            RC_OPERATE_RSCAREA& a = t->areas[i];
            a.flag = kDone;
            if (a.mark == 0) continue;
            int stat = 0;
            if (rsc_status(a, &stat) != 0) {
                result = RC_ERROR_SHM;
                break;
            }
            Rsc r = rsc_of(a);
            // A resource whose start failed is set to OFFLINE directly and stays done, so no stop
            // thread runs for it. A resource in any status but this one and OFFLINE is left
            // waiting for a wave.
            if (stat == MOX_STATUS_ONLINE_FAILURE) {
                if (shmrm_setrscstat(grp, r.type.c_str(), r.name.c_str(), MOX_STATUS_OFFLINE) != 0)
                    result = RC_ERROR_SHM;
            } else if (stat != MOX_STATUS_OFFLINE) {
                a.flag = kWaiting;
            }
            if (int ret = shmrm_getgrpenv(grp, &env); ret != 0) {
                RCTR(1, "shmrm_getgrpenv() failed(%#x).", static_cast<unsigned>(ret));
                result = RC_ERROR_SHM;
                break;
            }
            const int cause = env & 0xf0;
            // Bits 0xf0 hold the cause of the stop, so 0x210 gives 0x10. For these three causes
            // the resource's server entry is cleared before the resource is stopped.
            if (cause == 0x10 || cause == 0x80 || cause == 0x70) {
                RCTR(4, " * rc_setrscsrv(%s,%s,%s,)", grp, r.type.c_str(), r.name.c_str());
                rc_gmint_setrscsrv(grp, r.type.c_str(), r.name.c_str(), "");
            }
        }
        if (result != 0) break;
        // Read again here because the loop above reads the word only for marked resources; with
        // none marked, env would still be 0.
        if (int ret = shmrm_getgrpenv(grp, &env); ret != 0) {
            RCTR(1, "shmrm_getgrpenv(grp:%s) failed(%#x).", grp, static_cast<unsigned>(ret));
            result = RC_ERROR_SHM;
            break;
        }
        const int cause = env & 0xf0;
        if (cause == 0x10 || cause == 0x70) {
            // For causes 0x10 and 0x70 the group flag carries this server's id while the stop
            // runs, and it is set to -1 once the group is OFFLINE.
            rc_gmint_setgrpflg(grp, here);
            RCTR(4, "rc_setgrpsrv(%s,)", grp);
            rc_gmint_setgrpsrv(grp, "");
        }
        RCTR(4, partial ? "group %s is stopping partially..." : "group %s is stopping...", grp);
        const int dep = rc_gmint_grpdepend_stopwait(grp, info);
        if (dep != 0)
            RCTR(1, "rc_gmint_grpdepend_stopwait() failed(%#x).", static_cast<unsigned>(dep));
        Count c;
        do {
            // A failed group wait or an empty choice ends the loop. The bskip argument has no
            // effect on a stop, as choose_wave looks at it only when starting.
            if (dep != 0 || !choose_wave(t, false, 0)) break;
            run_wave(t, false);
            c = Count{};
            for (int i = 0; i < t->num; ++i) {
                const RC_OPERATE_RSCAREA& a = t->areas[i];
                if (a.mark == 0) continue;
                if (a.flag != kDone) {
                    ++c.waiting;
                    continue;
                }
                int stat = 0;
                // A resource that did not go offline halts the stop only if its deactaction is
                // nonzero. With 0, the waves go on and the resources it depends on are stopped as
                // well.
                if (rsc_status(a, &stat) != 0 ||
                    (stat != MOX_STATUS_OFFLINE && a.rscinfo->deactaction != 0))
                    ++c.errors;
            }
        } while (c.errors == 0 && c.waiting > 0);
        Marks m;
        for (int i = 0; i < t->num; ++i) {
            int stat = 0;
            if (rsc_status(t->areas[i], &stat) != 0) {
                m.error = true;
                result = RC_ERROR_SHM;
                break;
            }
            if (t->areas[i].mark != 0 && stat != MOX_STATUS_OFFLINE) result = RC_ERROR_OFFLINE;
            if (stat == MOX_STATUS_ONLINE)
                m.online = true;
            else if (stat == MOX_STATUS_OFFLINE && partial && rscname == t->areas[i].rscinfo->name)
                m.rsc_ok = true;
            else if (stat != MOX_STATUS_OFFLINE)
                m.error = true;
        }
        // For a stop, ONLINE is not a success: a resource left online takes the group through the
        // failure branches below, in a partial stop too.
        int grpstat = m.error    ? MOX_STATUS_ERROR
                      : m.online ? MOX_STATUS_ONLINE
                                 : MOX_STATUS_OFFLINE;
        const int reqcause = reqenv & 0xf0;
        if (partial && grpstat == MOX_STATUS_OFFLINE) {
            // For request causes 0x40 and 0x50, a partial stop that leaves nothing online shows
            // the group as ONLINE_PENDING and keeps its server name. For other causes the group
            // gives up its server like a fully stopped one.
            if (reqcause == 0x40 || reqcause == 0x50) {
                grpstat = MOX_STATUS_ONLINE_PENDING;
            } else {
                rc_gmint_setgrpflg(grp, -1);
                RCTR(4, "rc_setgrpsrv(%s,)", grp);
                rc_gmint_setgrpsrv(grp, "");
            }
        }
        if (int ret = shmrm_setgrpstat(grp, grpstat); ret != 0)
            RCTR(1, "shmrm_setgrpstat(grp:%s) failed(%#x).", grp, static_cast<unsigned>(ret));
        const bool ok = grpstat == MOX_STATUS_OFFLINE || grpstat == MOX_STATUS_ONLINE_PENDING;
        if (ok) {
            if (!partial || prev != grpstat) RCEVT(rc_ev::group_stopped, grp);
            RCTR(4, "group(%s) OK", grp);
        } else if (!partial) {
            RCEVT(rc_ev::group_stop_failed, grp);
            RCTR(1, "group(%s) NG", grp);
        } else {
            RCTR(1,
                 m.rsc_ok ? "group(%s,rsc:%s) OK(call erract)" : "group(%s,rsc:%s) NG(partially)",
                 grp, rscname.c_str());
        }
        if (cause != 0x20 && cause != 0x30 && cause != 0x40) enterevt_grpstop(grp, rc_localsrvname);
        if (partial)
            RCEVT_EITHER(m.rsc_ok, rc_ev::resource_offline, rc_ev::resource_not_offline,
                         rscname.c_str());
        if (grpstat == MOX_STATUS_OFFLINE) {
            if (cause == 0x10 || cause == 0x70) rc_gmint_setgrpflg(grp, -1);
            // Held until the end of this branch, so the check for a pending failover, the removal
            // of the entry and the new start form one step for other users of this mutex.
            std::lock_guard<std::mutex> lock(rc_grpint_grp_op_mutex);
            // RC_ERROR_CANCEL means a recovery was waiting for this stop. The entry is then
            // removed explicitly and the group is started again from here.
            if (rc_thinfo_del_if_not_fopending(grp, 0) == RC_ERROR_CANCEL) {
                rc_thinfo_del(grp, 0);
                RCTR(4, " + %s (pending recovery).", grp);
                if (int ret = rc_gmint_strtgrpmine(grp, 2, 1, 1, nullptr, 0, 0); ret != 0)
                    RCTR(1, "rc_gmint_strtgrpmine(%s) failed(%#x).", grp,
                         static_cast<unsigned>(ret));
            }
            // The entry has been dealt with above. Clearing the mark keeps the release() in the
            // tail from deleting an entry that the new start may have made under the same group
            // name.
            end.registered = false;
        } else if (grpstat == MOX_STATUS_ONLINE_PENDING) {
            end.release();
        } else {
            end.release();
            // The recovery action runs only when the group wait succeeded, that is, when the waves
            // really had a chance to stop the resources.
            if (dep == 0) {
                RCTR(1, "ERRACT(OFFLINE):grp=%s", grp);
                rc_gmthrd_rscerract(grp, 2, 0, 0);
            }
        }
    } while (false);
    rc_gmint_setgrptime(grp, 0);
    end.release();
    rc_gmthrd_free_area(t);
    return result_of(result);
}
