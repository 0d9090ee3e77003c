// Group-manager operations and worker-thread set-up as the daemon's core calls them.
#pragma once

// These entry points return 0 on success or an error code; the group operations wait for their
// worker threads, so a call can last as long as the group's own start or stop.
int rc_grpmgr_init(void);
int rc_grpmgr_term(void);
int rc_grpmgr_srv_nego(void);
int rc_grpmgr_srv_resume(void);
int rc_grpmgr_srv_failover(void);
int rc_grpmgr_grp_start(const char* name, int opt, int env);
int rc_grpmgr_grp_stop(const char* name, int opt, int env);
int rc_grpmgr_grp_failover(const char* name, const char* dest, int opt);
int rc_grpmgr_grp_migrate(const char* name, const char* dest, int opt);
int rc_grpmgr_grp_move(const char* name, const char* dest, int opt);
int rc_gmthrd_init(void);
int rc_gmthrd_term(void);
int rc_grpmgr_grp_restart(const char* name, int opt);
// A forward declaration is enough here because only a pointer is passed.
struct MOX_RESULT;
int rc_grpmgr_allgrp_failover(MOX_RESULT* results, int nresults, const char* dest, int opt);
