// Answers of checks that other components of the daemon own (communication check, autonomic and site choice, stop/suspend/survive checks), as a cluster without
// those settings would give them. Weak: the owning component's definition replaces them.
#include "grpmgr_local.h"
#include "rc.h"

#define RC_WEAK __attribute__((weak))

RC_WEAK int rc_gmint_check_commerr(void) {
    return 0;
}

RC_WEAK int rc_gmint_checkgrp_anm(const char*, const char*, int, int, int*) {
    return 0;
}

// A current server outside every site leaves the site choice to this server.
RC_WEAK int rc_gmint_checkgrp_site(const char*, const char*) {
    return 0;
}

RC_WEAK int rc_gmint_getstrtnode_anm(MOX_GRP_INFO*, int, char*) {
    return RC_ERROR_NODEST;
}

RC_WEAK int rc_gmint_getstrtnode_site(MOX_GRP_INFO*, int, int, char*) {
    return RC_ERROR_DEST;
}

RC_WEAK int rc_is_able_to_stop(const char*, int* able) {
    *able = 1;
    return 0;
}

RC_WEAK int rc_is_able_to_survive(int* survive) {
    *survive = 0;
    return 0;
}

RC_WEAK int rc_is_able_to_suspend(int* able) {
    *able = 1;
    return 0;
}

RC_WEAK bool rc_anm_list_present(void) {
    return false;
}
