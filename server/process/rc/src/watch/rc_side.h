// The node-map watcher's companions: the previous-server list, the autonomic list, the
// group check, resource data and server-time threads, and the lost-server handling they
// share with the group manager.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gmint.h"
#include "moxrdl.h"

// Previous server of every group (source of MOX_SERVER_PREV).
int rc_make_grpprevsrvlist(void);
int rc_set_grpprevsrv(const char* grpname, const char* srvname);
// `srvname` receives at least 256 characters.
int rc_get_grpprevsrv(const char* grpname, char* srvname);
int rc_free_grpprevsrvlist(void);
// Records `old` as the group's previous server when it names a server (not empty, not the
// "???" of a group whose server is not known yet).
int rc_note_grpprevsrv(const char* grpname, const char* old);

// Candidate servers of an autonomic or site choice: 4 + 268 bytes per policy entry.
struct SRVLIST_ENTRY {
    char srvname[256];
    int32_t target;
    int32_t errmonnum;
    int32_t actgrpnum;
};
static_assert(sizeof(SRVLIST_ENTRY) == 268);
struct SRVLIST {
    int32_t func;
    SRVLIST_ENTRY list[1];  // policy entries follow
};
using RC_ANM_CHECK = int (*)(const char* grpname, int policynum, SRVLIST* srvlist, int* fosrvnum);

struct GRP_LIST {
    char grpname[32];
};
struct FUNC_LIST {
    RC_ANM_CHECK func;
};
struct MON_LIST {
    char monname[32];
};
struct MONGRP_LIST {
    int grpmonnum;
    MON_LIST* grpmonlist;
};
struct AUTONOMIC_FUNC {
    int funcnum;
    FUNC_LIST* funclist;
    int blacklist_use;
    int forcefo;
    int srvgrpfo;
    int monnum;
    MON_LIST* monlist;
    int mongrpnum;
    MONGRP_LIST* mongrplist;
};
struct AUTONOMIC_LIST {
    int grpnum;
    GRP_LIST* grplist;
    AUTONOMIC_FUNC* func;
};
extern AUTONOMIC_LIST* g_autonomiclist;
extern int g_srause;
extern RDL_RSC_DATA_SRV* g_rscdata;
extern std::mutex rc_rscdata_mutex;
extern int g_rscdatause;

int rc_make_autonomiclist(void);
int rc_make_grplist(GRP_LIST** list, int* num);
int rc_make_funclist(const char* grpname, FUNC_LIST** list, int* num, int* blacklist);
int rc_make_monlist(const char* grpname, MON_LIST** mons, int* monnum, MONGRP_LIST** mongrps,
                    int* mongrpnum);
int rc_free_autonomiclist(void);
// The group's entry of the autonomic list, or null.
const AUTONOMIC_FUNC* rc_anm_entry(const char* grpname);

// The autonomic checks (each narrows the candidates and reports how many are left), the
// runner of a group's sequence and the choices built on it.
int rc_gmint_check_blacklist(const char* grpname, int policynum, SRVLIST* srvlist, int* fosrvnum);
int rc_gmint_check_monstat(const char* grpname, int policynum, SRVLIST* srvlist, int* fosrvnum);
int rc_gmint_check_grpstat(const char* grpname, int policynum, SRVLIST* srvlist, int* fosrvnum);
int rc_gmint_check_srvgrp(const char* grpname, int policynum, SRVLIST* srvlist, int* fosrvnum);
int rc_gmint_check_by_sra(const char* grpname, int policynum, SRVLIST* srvlist, int* fosrvnum);
// Server groups of a group and servers of a server group, in the handlers' order.
int rc_enum_grp_srvgrp(const char* grpname, std::vector<std::string>* svgs);
int rc_enum_srvgrp_srv(const char* svgname, std::vector<std::string>* servers);
int rc_gmint_getnode_anm(const char* grpname, int policynum, SRVLIST* srvlist, int* fosrvnum);
// `grpname` names the group; every server buffer holds 256 bytes.
int rc_gmint_getrscfonode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                              const char* rscname, char* srvname);
int rc_gmint_getmonfonode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                              const char* monname, char* srvname);
int rc_gmint_getmvnode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                           char* dstsrvname);
int rc_gmint_getstrtnode_anm(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                             char* srvname);
// Site choices (failover attributes 200 and 201, and the outside-site monitor choice).
int rc_gmint_getrscfonode_site(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                               const char* rscname, int manual, char* srvname);
int rc_gmint_getmonfonode_site(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                               const char* monname, int manual, char* srvname);
int rc_gmint_getmonfonode_outsite(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                                  const char* monname, char* srvname);
int rc_gmint_getstrtnode_site(const char* grpname, const RcGrpInfo* grpinfo, int policynum,
                              int manual, char* srvname);
// Whether the group may run on `srvname` under its autonomic checks (0, or the refusal with
// event 66); `foattr` receives the failover attribute unless `skipattr`.
int rc_gmint_checkgrp_anm(const char* grpname, const char* srvname, int skipattr, int skipchk,
                          int* foattr);
// Whether this server lies in the site of `grpsrvname` for the group (else RC_ERROR_DEST).
int rc_gmint_checkgrp_site(const char* grpname, const char* grpsrvname);

// Side threads of the watcher.
void* rc_sub(void* arg);
void* rc_get_rsc_data(void* arg);
int rc_print_srvtime(void);
// Joins the thread of the peers' times (the end of the run).
void rc_print_srvtime_join(void);

// Duplicate activation and current-server comparison (the name is the caller's to free).
int rc_gmint_checkgrp_dup(char** grpname, int downopt, int target, int baction);
int rc_gmint_checkgrp_cmp(char** grpname);
// Server decisions: 0 with the answer in the out value.
int rc_is_able_to_survive(int* survive_ok);
int rc_is_able_to_stop(const char* svname, int* stop_ok);
int rc_is_able_to_suspend(int* suspend_ok);
// Clears the candidates that already carry a group of the same exclusion kind.
int rc_exclude_node_with_EXgrp(int policynum, SRVLIST* srvlist, const RcGrpInfo* grpinfo);

// Reachability: RC_ERROR_COMM when a live peer keeps without usable interconnect; the wait
// until a lost server answers ping on none of its addresses (`limit_seconds` 0: no limit;
// it also ends when this server stops).
int rc_gmint_check_commerr(void);
int rc_gmint_checksrv_byping(const char* inputhost, int limit_seconds);

// Lost-server handling.
int rc_grpmove_recover(const char* srvname);
// Forced stop of a lost server (null group: a server-down notice).
int rc_gmint_srv_forcestop(const char* srvname, const char* grpname);
int rc_gmint_srv_forcestop_unseen_groups(const char* srvname);
bool rc_gmint_srv_forcestop_lets_start(const char* srvname, const char* grpname);
