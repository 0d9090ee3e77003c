// Group-manager operations as far as the daemon's core needs them today: the
// initialisation and end around the group state, and server-level operations that have
// nothing to start yet because no group worker exists.
#include "grpmgr.h"

#include "gmint.h"
#include "rc.h"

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

int rc_grpmgr_grp_start(const char*, int, int) {
    return RC_ERROR_OTHER;
}

// No worker starts groups yet, so there is never one to stop.
int rc_grpmgr_grp_stop(const char*, int, int) {
    return 0;
}

int rc_gmthrd_init(void) {
    return 0;
}

int rc_gmthrd_term(void) {
    return 0;
}
