// Group-manager operations and worker-thread set-up as the daemon's core calls them.
#pragma once

#include <string>
#include <vector>

int rc_grpmgr_init(void);
int rc_grpmgr_term(void);
// `unfenced`: servers lost since the boot wait whose forced stop did not put them off; a
// group they may run is held, as a failover holds it.
int rc_grpmgr_srv_nego(const std::vector<std::string>& unfenced = {});
int rc_grpmgr_srv_resume(void);
int rc_grpmgr_srv_failover(void);
int rc_grpmgr_grp_start(const char* name, int opt, int env);
int rc_grpmgr_grp_stop(const char* name, int opt, int env);
int rc_grpmgr_grp_failover(const char* name, const char* dest, int opt);
int rc_grpmgr_grp_migrate(const char* name, const char* dest, int opt);
int rc_grpmgr_grp_move(const char* name, const char* dest, int opt);
// One group's move and migration, and their all-groups thread bodies (the argument is
// freed there; the result is the operation's).
int rc_grpmgr_grp_move_act(const char* name, const char* dest, int opt);
int rc_grpmgr_grp_migrate_act(const char* name, const char* dest, int opt);
void* rc_grpmgr_grp_move_act_thread(void* arg);
void* rc_grpmgr_grp_migrate_act_thread(void* arg);
void* rc_grpmgr_allgrp_failover_thread(void* arg);
int rc_gmthrd_init(void);
int rc_gmthrd_term(void);
int rc_grpmgr_grp_restart(const char* name, int opt);
struct MOX_RESULT;
int rc_grpmgr_allgrp_failover(MOX_RESULT* results, int nresults, const char* dest, int opt);
int rc_grpmgr_rsc_start(const char* rsc, const char* type, const char* gname, unsigned opt);
int rc_grpmgr_rsc_stop(const char* rsc, const char* type, const char* gname, unsigned opt);
int rc_grpmgr_rsc_restart(const char* rsc, const char* type, const char* gname, unsigned opt);
int rc_grpmgr_monrsc_start(const char* montype, const char* monname, unsigned opt, unsigned wait);
int rc_grpmgr_monrsc_stop(const char* montype, const char* monname, unsigned opt, unsigned wait);
int rc_grpmgr_monrsc_suspend(const char* montype, const char* monname, unsigned opt, unsigned wait);
int rc_grpmgr_monrsc_resume(const char* montype, const char* monname, unsigned opt, unsigned wait);
int rc_grpmgr_monrsc_simu_start(const char* montype, const char* monname, unsigned opt,
                                unsigned wait);
int rc_grpmgr_monrsc_simu_stop(const char* montype, const char* monname, unsigned opt,
                               unsigned wait);
// Monitor types and the monitors of one type as arrays of 256-byte names (the caller frees).
int enum_montype(int* typenum, char (**montypes)[256]);
int enum_monname(const char* montype, int* monnum, char (**monnames)[256]);
