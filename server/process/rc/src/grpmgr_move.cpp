// Group move, failover and migration. A transfer is always pulled by the destination: the
// source sends the move order with an env word, and the destination's talk handler calls
// the same operation with a null destination, which pulls the group here.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "gmint.h"
#include "gmthrd.h"
#include "grpmgr.h"
#include "grpmgr_local.h"
#include "rc.h"

namespace {

// Carries a group from the server that runs it to another one, and reports whether that worked.
// The single-group operations end in transfer(), which finds the current server with where_is(),
// settles a target through destination() or the monitor's choice, starts one operation thread and
// joins it. Move and migration with an empty name go through all_groups(), while
// rc_grpmgr_allgrp_failover() works through a caller's list and writes an outcome into each
// record.
enum class Kind { move, failover, migrate };

// The type lookup comes first so that a group whose type cannot be read is refused before its
// state is asked for; the type itself is not used. `srv` needs room for 256 bytes.
int where_is(const char* name, bool* here, bool* offline, char* srv) {
    char type[32] = "";
    if (int ret = rc_gmint_chggrptype(name, type); ret != 0) return ret;
    // Only a 0 stored by the check counts as running, so the start value stands for stopped.
    int grpstat = 1;
    if (int ret = rc_gmint_checkgrp_lo(name, &grpstat, srv); ret != 0) return ret;
    *offline = grpstat != 0;
    *here = !*offline && std::strcmp(srv, rc_localsrvname) == 0;
    return 0;
}

// Destination of a transfer from this server: chosen (empty `dest`) or checked.
int destination(const char* name, const char* dest, unsigned opt, Kind kind, char* out) {
    // `out` goes into getmvnode() holding the requested name and comes back with the target.
    std::snprintf(out, 256, "%s", dest);
    // Bit 0x10 skips the suitability check. A failover does not run it, and an empty name leaves
    // nothing to check.
    if (kind != Kind::failover && dest[0] != '\0' && (opt & 0x10) == 0) {
        int fo = 0;
        if (int ret = rc_gmint_checkgrp_anm(name, dest, 0, 0, &fo); ret != 0) {
            RCTR(1, "rc_gmint_checkgrp_anm() failed(%#x).", static_cast<unsigned>(ret));
            return ret;
        }
    }
    int ret = rc_gmint_getmvnode(name, out, "");
    if (ret == RC_ERROR_DEST && kind != Kind::failover) {
        RCTR(1, "getmvnode(%s, %s, %s) returned RC_ERROR_DEST.", name, rc_localsrvname, out);
        RCEVT(kind == Kind::move ? 63 : 58, out, name);
    }
    return ret;
}

int transfer(const char* name, const char* dest, unsigned opt, Kind kind) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    // The env word tells the destination which transfer this is: a migration with opt 0x8 sends
    // 0x2001, one without it 0x1001.
    const int env = kind == Kind::move       ? 1
                    : kind == Kind::failover ? 2
                    : (opt & 0x8) != 0       ? 0x2001
                                             : 0x1001;
    // Only groups of type "virtualmachine" can migrate, so the type is tested before anything is
    // started. The name is copied because the call takes a writable buffer, and its size includes
    // the terminator.
    if (kind == Kind::migrate) {
        void* out = nullptr;
        int size = 0;
        std::string g(name);
        int ret = rc_api_get_grp_info(g.data(), static_cast<int>(g.size()) + 1, &out, &size);
        if (ret == 0 &&
            std::strncmp(static_cast<MOX_GRP_INFO*>(out)->type, "virtualmachine", 32) != 0)
            ret = 0x8000047;
        std::free(out);
        if (ret != 0) {
            RCTR(1, "cannot migrate(%s,%#x).", name, static_cast<unsigned>(ret));
            return ret;
        }
    }
    bool here = false, offline = false;
    char srv[256] = "";
    if (int ret = where_is(name, &here, &offline, srv); ret != 0) return ret;
    if (offline) {
        RCTR(1, "[%s] is stopped, failed.", name);
        return RC_ERROR_OFFLINENOW;
    }
    pthread_t th{};
    char to[256] = "";
    // With bit 0x2 `dest` names a monitor, not a server, and the target comes from that monitor's
    // failover choice.
    const bool monitor = kind != Kind::move && (opt & 0x2) != 0;
    if (here) {
        if (monitor) {
            if (dest == nullptr || dest[0] == '\0') {
                RCTR(1, "[%s] started on own node, failed.", name);
                return RC_ERROR_ONLINELOCALNOW;
            }
            char montype[32] = "";
            if (int ret = rc_gmint_chgmontype(dest, montype); ret != 0) return ret;
            if (int ret = rc_gmint_getmonfonode(name, dest, to, opt); ret != 0) return ret;
        } else {
            if (dest == nullptr) {
                RCTR(1, "invalid dest value.");
                return RC_ERROR_DEST;
            }
            if (int ret = destination(name, dest, opt, kind, to); ret != 0) return ret;
        }
        if (int ret = rc_gmint_movegrpother(to, name, nullptr, env, &th); ret != 0) return ret;
    } else if (dest == nullptr && !monitor) {
        // No destination and the group runs elsewhere: this server is the destination and pulls
        // the group.
        if (int ret = rc_gmint_movegrpmine(name, env, &th); ret != 0) return ret;
    } else if (monitor || (opt & 0x1) == 0) {
        RCTR(1, "[%s] started on %s, failed.", name, srv);
        return RC_ERROR_ONLINEOTHERNOW;
    } else {
        // Bit 0x1 lets this server direct the transfer of a group that another server runs.
        if (int ret = destination(name, dest, opt, kind, to); ret != 0) return ret;
        if (int ret = rc_gmint_movegrpother(to, name, nullptr, env, &th); ret != 0) return ret;
    }
    return rc_gmint_join(th);
}

// A group that is stopped or runs elsewhere gives a bulk operation nothing to do, so these codes
// count as success.
bool quiet(int ret) {
    return ret == 0 || ret == RC_ERROR_ONLINEOTHERNOW || ret == RC_ERROR_OFFLINENOW;
}

int all_groups(const char* dest, int opt, Kind kind) {
    if (!rc_grpmgr_ready()) return RC_ERROR_BOOTWAIT;
    std::vector<std::string> groups;
    if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
    int result = 0;
    for (const std::string& g : groups) {
        // One failing group does not stop the rest; it only turns the final result into
        // RC_ERROR_SOMEERROR. A bulk migration also passes over groups that cannot migrate.
        int ret = transfer(g.c_str(), dest, static_cast<unsigned>(opt), kind);
        if (!quiet(ret) && !(kind == Kind::migrate && (ret == 0x8000047 || ret == 0x8000048)))
            result = RC_ERROR_SOMEERROR;
    }
    return result;
}

}  // namespace

int rc_grpmgr_grp_move(const char* name, const char* dest, int opt) {
    if (name[0] == '\0') return all_groups(dest, opt, Kind::move);
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::move);
}

int rc_grpmgr_grp_failover(const char* name, const char* dest, int opt) {
    RCTR(4, "start [%s],dest=[%s],opt=[%#x]", name, dest != nullptr ? dest : "(null)",
         static_cast<unsigned>(opt));
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::failover);
}

int rc_grpmgr_grp_migrate(const char* name, const char* dest, int opt) {
    if (name[0] == '\0') return all_groups(dest, opt, Kind::migrate);
    return transfer(name, dest, static_cast<unsigned>(opt), Kind::migrate);
}

int rc_grpmgr_allgrp_failover(MOX_RESULT* results, int nresults, const char* dest, int opt) {
    RCTR(4, "ALLGRPFO: start dest=[%s], opt=[%#x]", dest != nullptr ? dest : "(null)",
         static_cast<unsigned>(opt));
    for (int i = 0; i < nresults; ++i) {
        MOX_RESULT& r = results[i];
        // The name may fill its field without a terminator, hence the bounded copy.
        const std::string g(r.name, strnlen(r.name, sizeof r.name));
        RCTR(4, "      grp=[%s]", g.c_str());
        // Bit 0x4 tries migration first. If that gives 0x8000047, the code is stored, the failover
        // below runs, and its outcome replaces it.
        if ((opt & 0x4) != 0) {
            RCTR(4, "    migrate [%s]", g.c_str());
            int ret = rc_grpmgr_grp_migrate(g.c_str(), dest, opt);
            r.result = quiet(ret) ? 0 : ret;
            if (quiet(ret)) continue;
        }
        RCTR(4, "    failover [%s]", g.c_str());
        int ret = rc_grpmgr_grp_failover(g.c_str(), dest, opt);
        r.result = quiet(ret) ? 0 : ret;
    }
    // The return value is 0 even when groups failed; callers must read each record's result.
    return 0;
}
