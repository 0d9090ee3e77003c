// Group move, failover and migration. A transfer is always pulled by the destination: the
// source sends the move order with an env word, and the destination's talk handler calls
// the same operation with a null destination, which pulls the group here. A high-exclusive
// group refused by an automatically chosen destination is offered to the next one. The
// all-groups forms run one thread per group when configured so; each thread's group must
// have its move target registered before the next group is chosen, so that the exclusion
// counters of later choices see the earlier moves.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "cs_text.h"
#include "gmint.h"
#include "gmthrd.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"
#include "rc_util.h"
#include "shmrm.h"

namespace {

// Selects the env word, the checks before a transfer and the wording of traces; the transfer
// itself follows one path for all three.
enum class Kind { move, failover, migrate };

// The caller names the value to use when the setting cannot be read, so each default stands at its
// point of use: retry is on without a setting, the parallel forms are off.
int setting(const char* path, int unreadable) {
    int v = 0;
    return rc_get_int(path, &v) == 0 ? v : unreadable;
}

// Outcomes of one group that an all-groups form counts as success.
bool quiet(int ret) {
    return ret == 0 || ret == RC_ERROR_ONLINEOTHERNOW || ret == RC_ERROR_OFFLINENOW;
}
// In a migration of all groups, those that cannot migrate by their type or have nothing to migrate
// are expected and must not turn the result into an error.
bool quiet_migrate(int ret) {
    return quiet(ret) || ret == RC_ERROR_MIGRATE_TYPE || ret == RC_ERROR_MIGRATE_NONE;
}

// Only a migration looks at `opt`: with 0x8 it sends 0x2001, the same word follow_start passes
// when it starts a resource, otherwise 0x1001.
int env_of(Kind kind, unsigned opt) {
    if (kind == Kind::move) return 1;
    if (kind == Kind::failover) return 2;
    return (opt & 0x8) != 0 ? 0x2001 : 0x1001;
}

int where_is(const char* name, bool* here, bool* offline, char* srv) {
    // The type itself is not used; the call serves to stop early, with its own error, on a name
    // for which no type can be found.
    char type[32] = "";
    if (int ret = rc_gmint_chggrptype(name, type); ret != 0) return ret;
    int grpstat = 1;
    if (int ret = rc_gmint_checkgrp_lo(name, &grpstat, srv); ret != 0) return ret;
    *offline = grpstat != 0;
    *here = !*offline && std::strcmp(srv, rc_localsrvname) == 0;
    return 0;
}

// Destination of a transfer: chosen (empty `dest`, the excluded servers left out) or checked.
// An explicit destination of a move or migration from this server passes the autonomic check
// first; an autonomic group needs no further check then.
int destination(const char* name, const char* dest, unsigned opt, Kind kind, bool from_here,
                const std::string& excluded, char* out) {
    // `out` starts as a copy of the requested server, and an empty one asks rc_gmint_getmvnode to
    // choose. `dest` must not be null here; launch handles null before calling.
    if (!cs::copy_field(out, 256, dest)) {
        RCTR(1, "server name is too long. (%s)", dest);
        out[0] = '\0';
        return RC_ERROR_NAME;
    }
    if (kind != Kind::failover && from_here && dest[0] != '\0') {
        int fo = 1;
        // Option 0x10 skips the autonomic check but still needs to know whether the group is
        // autonomic, so the setting is read directly. If it is unreadable, 1 stands in and the
        // further check below still runs.
        if ((opt & 0x10) == 0) {
            if (int ret = rc_gmint_checkgrp_anm(name, dest, 0, 0, &fo); ret != 0) {
                RCTR(1, "rc_gmint_checkgrp_anm() failed(%#x).", static_cast<unsigned>(ret));
                return ret;
            }
        } else {
            const std::string key = std::string("/root/group@") + name + "/failover";
            fo = setting(key.c_str(), 1);
        }
        if (fo == 100) return 0;
    }
    // The excluded list holds names that each end in a NUL, and c_str() adds the NUL that closes
    // the list. A failover passes an empty list because it is never retried.
    int ret = rc_gmint_getmvnode(name, out, kind == Kind::failover ? "" : excluded.c_str());
    // Only a refused destination of a move or migration raises an event; a failover just returns
    // the code.
    if (ret == RC_ERROR_DEST && kind != Kind::failover) {
        RCTR(1, "getmvnode(%s, %s, %s) returned RC_ERROR_DEST.", name, rc_localsrvname, out);
        RCEVT_EITHER(kind == Kind::move, rc_ev::server_cannot_move_group,
                     rc_ev::server_cannot_migrate_group, out, name);
    }
    return ret;
}

// A null monitor name is answered here with RC_ERROR_NAME, since the callers pass on a destination
// that may be null.
int monitor_type(const char* monname, char* montype) {
    return monname == nullptr ? RC_ERROR_NAME : rc_gmint_chgmontype(monname, montype);
}

// The virtual machine of an offline group was moved here from outside the cluster: start
// the resource its monitor watches, and the group follows.
int follow_start(const char* name, const char* monname, pthread_t* th) {
    char montype[32] = "";
    // The path needs the type as well as the name: monitor "m1" of type "t" is looked up at
    // /root/monitor/t@m1/parameters/object.
    if (int ret = monitor_type(monname, montype); ret != 0) return ret;
    const std::string key =
        std::string("/root/monitor/") + montype + "@" + monname + "/parameters/object";
    char rsc[32] = "";
    if (int ret = rc_get_str(key.c_str(), rsc, sizeof rsc); ret != 0) {
        RCTR(1, "xmllib_get_value(%s) failed(%#x).", key.c_str(), static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    RCTR(4, "rsc(%s) offline -> start for MIGRATE_EXT", rsc);
    return rc_gmint_strtrscmine(name, rsc, 0x2001, 1, th);
}

// Starts one attempt of a transfer; `to` receives the destination sent to (empty when the
// group is pulled here or started here).
int launch(const char* name, const char* dest, unsigned opt, Kind kind, int migstat,
           const std::string& excluded, pthread_t* th, char* to) {
    to[0] = '\0';
    bool here = false, offline = false;
    char srv[256] = "";
    if (int ret = where_is(name, &here, &offline, srv); ret != 0) return ret;
    // With 0x2, `dest` names a monitor instead of a server. A move ignores the bit and always
    // reads `dest` as a server.
    const bool monitor = kind != Kind::move && (opt & 0x2) != 0;
    const bool follow = kind == Kind::migrate && (opt & 0x8) != 0;
    const int env = env_of(kind, opt);
    // An offline group has nothing to transfer, so only a following migration asked for by a
    // monitor goes on. The code for the others is one that the all-groups forms count as success.
    if (offline) {
        if (!follow) {
            RCTR(1, "[%s] is stopped, failed.", name);
            return RC_ERROR_OFFLINENOW;
        }
        if (!monitor) {
            RCTR(1, "%s: invalid grp opt.", name);
            return RC_ERROR_OTHER;
        }
        return follow_start(name, dest, th);
    }
    // `migstat` comes from the check in `transfer` and stays 0 for the other kinds. A following
    // migration is exempt, because there the resource may already have left its online state.
    if (kind == Kind::migrate && !follow && migstat != 0) {
        RCTR(1, "group(%s): migration rsc is not online, failed.", name);
        return RC_ERROR_MIGRATE_OFFLINE;
    }
    if (here) {
        if (monitor) {
            // The group runs here, so the monitor must be named: its settings determine the server
            // that rc_gmint_getmonfonode writes to `to`.
            if (dest == nullptr || dest[0] == '\0') {
                if (kind == Kind::migrate)
                    RCTR(1, "[%s] is started on own node %s, failed.", name, rc_localsrvname);
                else
                    RCTR(1, "[%s] started on own node, failed.", name);
                return RC_ERROR_ONLINELOCALNOW;
            }
            char montype[32] = "";
            if (int ret = rc_gmint_chgmontype(dest, montype); ret != 0) return ret;
            if (int ret = rc_gmint_getmonfonode(name, dest, to, opt); ret != 0) return ret;
        } else {
            // A null destination means "pull the group here", which makes no sense for a group
            // that already runs here.
            if (dest == nullptr) {
                RCTR(1, "invalid dest value.");
                return RC_ERROR_DEST;
            }
            if (int ret = destination(name, dest, opt, kind, true, excluded, to); ret != 0)
                return ret;
        }
        // Only the order is sent from here; `th` is the thread that `transfer` joins for the
        // result.
        return rc_gmint_movegrpother(to, name, nullptr, env, th);
    }
    // The group runs on another server. A following migration and a request with a null
    // destination pull it here; in both cases `to` stays empty, which also rules out a retry.
    if (monitor) {
        if (kind == Kind::migrate) {
            char montype[32] = "";
            if (int ret = monitor_type(dest, montype); ret != 0) return ret;
            if (follow) return rc_gmint_movegrpmine(name, env, th);
        }
    } else if (dest == nullptr) {
        return rc_gmint_movegrpmine(name, env, th);
    }
    // Passing an order on for a group that runs elsewhere takes option 0x1, and a monitor may not
    // do it at all. An all-groups form counts this code as success.
    if (monitor || (opt & 0x1) == 0) {
        if (kind == Kind::migrate)
            RCTR(1, "[%s] is started on %s, failed.", name, srv);
        else
            RCTR(1, "[%s] started on %s, failed.", name, srv);
        return RC_ERROR_ONLINEOTHERNOW;
    }
    // With `from_here` false the autonomic check is left out, and rc_gmint_getmvnode alone judges
    // the destination.
    if (int ret = destination(name, dest, opt, kind, false, excluded, to); ret != 0) return ret;
    return rc_gmint_movegrpother(to, name, nullptr, env, th);
}

// When the information cannot be read the answer is false, which only costs the retry; the
// transfer itself still goes ahead.
bool high_exclusive(const char* name) {
    RcGrpInfo g;
    if (int ret = rc_grp_info_read(name, &g); ret != 0) {
        RCTR(1, "rc_api_get_grp_info(%s) failed(%#x).", name, static_cast<unsigned>(ret));
        return false;
    }
    return g.exclusive == 2;
}

int transfer(const char* name, const char* dest, unsigned opt, Kind kind) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    int migstat = 0;
    if (kind == Kind::migrate) {
        // With 0x8, a group with mixed resources or none to migrate may still go on, as following
        // can also mean stop and start. Any other refusal ends the request before anything is
        // launched.
        int ret = rc_gmint_checkgrp_migrate(name, &migstat);
        if (ret != 0 && (opt & 0x8) != 0 &&
            (ret == RC_ERROR_MIGRATE_MIXED || ret == RC_ERROR_MIGRATE_NONE)) {
            RCTR(4, "follow migrate or stop/start(%s,%#x).", name, static_cast<unsigned>(ret));
        } else if (ret != 0) {
            RCTR(1, "cannot migrate(%s,%#x).", name, static_cast<unsigned>(ret));
            return ret;
        }
    }
    const bool hx = kind != Kind::failover && high_exclusive(name);
    // Empty and null differ: empty lets the cluster choose and permits a retry, null pulls the
    // group here. A server named by the caller is never replaced by another.
    const bool chosen = dest != nullptr && dest[0] == '\0';
    std::string excluded;
    for (;;) {
        pthread_t th{};
        char to[256] = "";
        if (int ret = launch(name, dest, opt, kind, migstat, excluded, &th, to); ret != 0)
            return ret;
        // The thread is joined before the result is judged, so two attempts for the same group
        // never overlap.
        const int ret = rc_gmint_join(th);
        if (ret == 0) return 0;
        // A refusal by a server already refused once means the choice ignores the list.
        if (!hx || ret != RC_ERROR_OTHER || !chosen || to[0] == '\0' ||
            blkstrcmp(excluded.data(), to) != nullptr ||
            setting("/root/rc/groupmove/retry", 1) == 0)
            return ret;
        RCTR(2, "[%s] refused by %s, retry.", name, to);
        // The name is stored with its own NUL. After refusals by A and then B the list reads A,
        // NUL, B, NUL, and each retry adds a new server, so the loop cannot go on forever.
        excluded.append(to).push_back('\0');
    }
}

// Travels to a thread, which owns and frees it. The strings are copies because the caller's may be
// gone by the time the thread reads them, and `has_dest` keeps a null destination distinct from an
// empty one.
struct ActArg {
    char grpname[32];
    char dest[256];
    bool has_dest;
    unsigned opt;
    MOX_RESULT* result;  // all-groups failover only
};

void* act_thread(void* p, Kind kind) {
    // Ownership passes to the thread here, so the argument is freed on every way out. The result
    // code travels back as the thread's return value.
    std::unique_ptr<ActArg> a(static_cast<ActArg*>(p));
    const int ret = transfer(a->grpname, a->has_dest ? a->dest : nullptr, a->opt, kind);
    return reinterpret_cast<void*>(static_cast<intptr_t>(ret));
}

// Once a thread runs for the group, its move target must be registered before the next
// group's destination is chosen.
void wait_move_target(const char* name) {
    // Looks 31 times with 30 pauses of 100 ms between, about 3 seconds in all. Running out is only
    // traced, so one slow group cannot block the rest for good.
    for (int i = 0; i < 31; ++i) {
        // Reset before every look, so that a read which leaves it alone counts as "not registered
        // yet".
        int flag = -1;
        if (shmrm_getgrpflag(name, &flag) == 0 && flag != -1) return;
        if (i < 30) usleep(100 * 1000);
    }
    RCTR(2, "[%s] wait grpflag failed, ignore.", name);
}

std::unique_ptr<ActArg> make_arg(const char* name, const char* dest, unsigned opt) {
    auto a = std::make_unique<ActArg>();
    if (!cs::copy_field(a->grpname, name)) RCTR(1, "group name too long, cut. (%s)", name);
    a->has_dest = dest != nullptr;
    // A null destination is stored as an empty string, which always fits; the trace therefore
    // never prints a null pointer.
    if (!cs::copy_field(a->dest, dest != nullptr ? dest : ""))
        RCTR(1, "[%s] server name too long, cut. (%s)", name, dest);
    a->opt = opt;
    a->result = nullptr;
    return a;
}

// Starts `func` on `a`; false (traced) when the thread cannot start.
bool start(void* (*func)(void*), std::unique_ptr<ActArg> a, std::vector<pthread_t>* ths) {
    pthread_t th{};
    // Copied first, because the thread may already have freed `a` when the name is needed for the
    // wait below.
    const std::string name = a->grpname;
    if (int ret = rc_pthread_create(&th, nullptr, func, a.get()); ret != 0) {
        RCTR(1, "[%s] rc_pthread_create() failed(%d).", name.c_str(), ret);
        return false;
    }
    // Given up only after the thread exists. If creation fails, the unique_ptr still owns the
    // argument and frees it on return.
    a.release();
    ths->push_back(th);
    wait_move_target(name.c_str());
    return true;
}

// Whether an all-groups form gives the group a thread: when it is active here or its
// status cannot be learned, else as `offline_go` / `other_go` say (traced when passed over).
bool wanted(const char* g, bool offline_go, bool other_go) {
    int grpstat = 1;
    char srv[256] = "";
    // With an unknown status the group gets its thread anyway, so the transfer meets the error
    // itself and reports it in the result.
    if (rc_gmint_checkgrp_lo(g, &grpstat, srv) != 0) return true;
    if (grpstat != 0) {
        if (!offline_go) RCTR(4, "[%s] is stopped, continue.", g);
        return offline_go;
    }
    if (std::strcmp(srv, rc_localsrvname) == 0) return true;
    if (!other_go) RCTR(4, "[%s] is started on %s, continue.", g, srv);
    return other_go;
}

int all_parallel(const char* dest, unsigned opt, Kind kind) {
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    const bool monitor = kind == Kind::migrate && (opt & 0x2) != 0;
    const bool follow = kind == Kind::migrate && (opt & 0x8) != 0;
    bool error = false;
    std::vector<pthread_t> ths;
    for (const std::string& gs : groups) {
        const char* g = gs.c_str();
        RCTR(4, "start [%s]", g);
        char type[32] = "";
        // One bad group sets the error flag and the loop goes on, so the others are still moved.
        if (int ret = rc_gmint_chggrptype(g, type); ret != 0) {
            RCTR(1, "rc_gmint_chggrptype(%s) failed(%d).", g, ret);
            error = true;
            continue;
        }
        // Groups that cannot migrate are sorted out before a thread is spent on them, and being
        // passed over does not count as an error.
        if (kind == Kind::migrate && !follow) {
            int migstat = 0;
            if (int ret = rc_gmint_checkgrp_migrate(g, &migstat); ret != 0) {
                RCTR(4, "cannot migrate(%s,%#x), continue.", g, static_cast<unsigned>(ret));
                continue;
            }
        }
        // A group on another server is worth a thread only if launch would accept it: it is pulled
        // with a null destination, or the order is passed on with 0x1. For a monitor only a
        // following migration qualifies.
        const bool pull = dest == nullptr || (opt & 0x1) != 0;
        const bool other_go = monitor ? follow : pull;
        if (!wanted(g, follow, other_go)) continue;
        auto func =
            kind == Kind::move ? rc_grpmgr_grp_move_act_thread : rc_grpmgr_grp_migrate_act_thread;
        if (!start(func, make_arg(g, dest, opt), &ths)) error = true;
    }
    // Every started thread is joined even after an error, so no transfer is still running when the
    // caller gets its answer.
    for (pthread_t th : ths) {
        const int ret = rc_gmint_join(th);
        if (!(kind == Kind::migrate ? quiet_migrate(ret) : quiet(ret))) error = true;
    }
    return error ? RC_ERROR_SOMEERROR : 0;
}

int all_groups(const char* dest, int opt, Kind kind) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    const char* key =
        kind == Kind::move ? "/root/rc/parallel/allgrpmove" : "/root/rc/parallel/allgrpmigrate";
    // One group after the other is the default, also when the setting cannot be read.
    if (setting(key, 0) != 0) return all_parallel(dest, static_cast<unsigned>(opt), kind);
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    int result = 0;
    for (const std::string& g : groups) {
        // A failure does not stop the loop. The caller learns only that something failed; the
        // group and its code are not part of the result.
        int ret = transfer(g.c_str(), dest, static_cast<unsigned>(opt), kind);
        if (!(kind == Kind::migrate ? quiet_migrate(ret) : quiet(ret))) result = RC_ERROR_SOMEERROR;
    }
    return result;
}

// One group of an all-groups failover: with 0x4 a migration first, a failover when that
// fails; the record keeps the last failure.
void failover_one(MOX_RESULT* r, const char* g, const char* dest, int opt) {
    if ((opt & 0x4) != 0) {
        RCTR(4, "    migrate [%s]", g);
        // "No migration possible" codes are not in `quiet`, so such a group goes on to the
        // failover. An offline group is quiet and ends here with result 0.
        const int ret = rc_grpmgr_grp_migrate(g, dest, opt);
        r->result = quiet(ret) ? 0 : ret;
        if (quiet(ret)) return;
    }
    RCTR(4, "    failover [%s]", g);
    const int ret = rc_grpmgr_grp_failover(g, dest, opt);
    // Overwrites what the migration left, so a failed migration followed by a good failover is
    // recorded as 0.
    r->result = quiet(ret) ? 0 : ret;
}

}  // namespace

// Unlike rc_grpmgr_grp_move, this form does not expand an empty name to all groups.
int rc_grpmgr_grp_move_act(const char* name, const char* dest, int opt) {
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::move);
}

int rc_grpmgr_grp_migrate_act(const char* name, const char* dest, int opt) {
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::migrate);
}

void* rc_grpmgr_grp_move_act_thread(void* arg) {
    return act_thread(arg, Kind::move);
}

void* rc_grpmgr_grp_migrate_act_thread(void* arg) {
    return act_thread(arg, Kind::migrate);
}

// An empty name stands for all groups; `name` must not be null.
int rc_grpmgr_grp_move(const char* name, const char* dest, int opt) {
    if (name[0] == '\0') return all_groups(dest, opt, Kind::move);
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::move);
}

// An empty name is not expanded here: the failover of all groups has its own entry, which also
// returns one result for each group.
int rc_grpmgr_grp_failover(const char* name, const char* dest, int opt) {
    RCTR(4, "start [%s],dest=[%s],opt=[%#x]", name, dest != nullptr ? dest : "(null)",
         static_cast<unsigned>(opt));
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::failover);
}

int rc_grpmgr_grp_migrate(const char* name, const char* dest, int opt) {
    if (name[0] == '\0') return all_groups(dest, opt, Kind::migrate);
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::migrate);
}

void* rc_grpmgr_allgrp_failover_thread(void* arg) {
    std::unique_ptr<ActArg> a(static_cast<ActArg*>(arg));
    // The outcome goes straight into the caller's record, so the thread's return value carries
    // nothing.
    failover_one(a->result, a->grpname, a->has_dest ? a->dest : nullptr, static_cast<int>(a->opt));
    return nullptr;
}

int rc_grpmgr_allgrp_failover(MOX_RESULT* results, int nresults, const char* dest, int opt) {
    RCTR(4, "ALLGRPFO: start dest=[%s], opt=[%#x]", dest != nullptr ? dest : "(null)",
         static_cast<unsigned>(opt));
    const unsigned o = static_cast<unsigned>(opt);
    if (setting("/root/rc/parallel/allgrpfo", 0) == 0) {
        for (int i = 0; i < nresults; ++i) {
            // The length is bounded by the field, because a name that fills it need not end in a
            // NUL.
            const std::string g(results[i].name, strnlen(results[i].name, sizeof results[i].name));
            RCTR(4, "      grp=[%s]", g.c_str());
            failover_one(&results[i], g.c_str(), dest, opt);
        }
        return 0;
    }
    std::vector<pthread_t> ths;
    for (int i = 0; i < nresults; ++i) {
        MOX_RESULT& r = results[i];
        const std::string g(r.name, strnlen(r.name, sizeof r.name));
        RCTR(4, "start [%s]", g.c_str());
        const bool mig_follow = (o & 0x4) != 0 && (o & 0x8) != 0;
        // Groups running elsewhere are included with 0x1 unless 0x2 makes the destination a
        // monitor, or with 0x2 when the migration follows. So 0x1 includes them, 0x3 does not, and
        // 0xe does.
        const bool other_go = ((o & 0x1) != 0 && (o & 0x2) == 0) || (mig_follow && (o & 0x2) != 0);
        // A group passed over keeps whatever its record held on entry.
        if (!wanted(g.c_str(), mig_follow, other_go)) continue;
        auto a = make_arg(g.c_str(), dest, o);
        // Each thread writes to its own element, so the records need no lock.
        a->result = &r;
        if (!start(rc_grpmgr_allgrp_failover_thread, std::move(a), &ths))
            r.result = RC_ERROR_PTHREAD;
    }
    // The threads hold pointers into `results`, so the function must not return before the last
    // has ended. The return value is 0 even after failures; the records hold the outcome.
    for (pthread_t th : ths) rc_gmint_join(th);
    return 0;
}
