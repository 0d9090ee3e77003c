// Group-manager operations as far as the daemon's core needs them today: the
// initialisation and end around the group state, server-level operations that start
// nothing yet, and the talk orders start, stop and move carried out by the group workers
// of this server without the checks and choices of the full operations.
#include "grpmgr.h"

#include <string>
#include <vector>

#include "gmint.h"
#include "rc.h"
#include "shmrm.h"

namespace {
std::atomic<int> initialised{0};
}

int rc_grpmgr_init(void) {
    int ret = rc_gmint_init();
    if (ret == 0) initialised = 1;
    return ret;
}

int rc_grpmgr_term(void) {
    if (initialised == 0) return RC_ERROR_OTHER;
    if (rc_suspend == 0 && rc_grp_end == 0) {
        RCTR(4, "groups are stopping...");
        if (int ret = rc_grpmgr_grp_stop("", 0, 96); ret != 0)
            RCTR(1, "rc_grpmgr_grp_stop() failed(%#x).", static_cast<unsigned>(ret));
        RCTR(4, "groups are stopped");
        rc_grp_end = 1;
    }
    return rc_gmint_term();
}

int rc_grpmgr_srv_nego(void) {
    RCTR(4, "groups are starting...");
    return 0;
}

int rc_grpmgr_srv_resume(void) {
    return 0;
}

int rc_grpmgr_srv_failover(void) {
    RCTR(4, "groups are failovering...");
    return 0;
}

// A start carrying the server-down bit is the failover of a lost server's group.
int rc_grpmgr_grp_start(const char* name, int, int env) {
    pthread_t th{};
    int ret = rc_gmint_strtgrpmine(name, env, (env & 0x400) != 0 ? 1 : 0, 1, &th, 1, 0);
    return ret != 0 ? ret : rc_gmint_join(th);
}

// An empty name stops every group active on this server.
int rc_grpmgr_grp_stop(const char* name, int, int env) {
    std::vector<std::string> groups;
    if (name[0] != '\0') {
        groups.emplace_back(name);
    } else {
        if (int ret = rc_enum_grp_names(&groups); ret != 0) return ret;
        std::erase_if(groups, [](const std::string& g) {
            int stat = MOX_STATUS_OFFLINE;
            return shmrm_getgrpstat(g.c_str(), &stat) != 0 || stat == MOX_STATUS_OFFLINE;
        });
    }
    int result = 0;
    for (const std::string& g : groups) {
        pthread_t th{};
        int ret = rc_gmint_stopgrpmine(g.c_str(), env, &th);
        if (ret == 0) ret = rc_gmint_join(th);
        if (ret != 0 && result == 0) result = ret;
    }
    return result;
}

namespace {

int move_here(const char* name, int env) {
    pthread_t th{};
    int ret = rc_gmint_movegrpmine(name, env, &th);
    return ret != 0 ? ret : rc_gmint_join(th);
}

}  // namespace

int rc_grpmgr_grp_failover(const char* name, const char*, int) {
    return move_here(name, 2);
}

int rc_grpmgr_grp_migrate(const char* name, const char*, int opt) {
    return move_here(name, opt == 8 ? 0x2001 : 0x1001);
}

int rc_grpmgr_grp_move(const char* name, const char*, int) {
    return move_here(name, 1);
}

int rc_gmthrd_init(void) {
    return 0;
}

int rc_gmthrd_term(void) {
    return 0;
}
