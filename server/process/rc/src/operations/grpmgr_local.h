// Group manager internals shared by its operation files: result codes, the placement
// work of negotiation and server failover, and the checks of other components that the
// operations call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "moxapi.h"

#define RC_ERROR_BOOTWAIT 0x8000015
#define RC_ERROR_ONLINEOTHERNOW 0x8000042
#define RC_ERROR_NODEST 0x8000045
#define RC_ERROR_SURVIVE 0x8000084

extern std::atomic<int> rc_grpmgr_iniflg;

// False (traced "bootwait is not completed.") before the module is usable.
bool rc_grpmgr_ready(void);

// The working list of a placement: every group with its marker, information and policy,
// and the exclusion counters per server id. Markers change here only; the segment changes
// through the kicks.
struct RcPlace {
    int nsrv = 0;
    std::vector<std::string> grp;
    std::vector<std::string> mark;
    std::vector<MOX_GRP_INFO> info;
    std::vector<std::vector<int32_t>> policy;
    std::vector<int> en, eh;
    std::vector<char> done;
    bool forcestart = false;
    // Lost servers not known to be off: their groups are not started (the negotiation).
    std::vector<std::string> unfenced;
};
// `srvdown` takes the list with the flags of down servers cleared.
int rc_place_collect(RcPlace* w, bool srvdown);
// Exclusion on server `id` for group `g`: 0 taken (counter raised), 1 conflict, or
// RC_ERROR_OTHER for an invalid value.
int rc_place_exclude(RcPlace* w, size_t g, int id, bool force);
// Name of entry `rank` of the group's policy, or RC_ERROR_SHM.
int rc_place_server(const RcPlace& w, size_t g, int rank, std::string* name, int* id);
// 0 with the node state, else traced and RC_ERROR_SHM.
int rc_place_nodestat(const std::string& srv, int* stat);
// The group's "autonomic/forcestart" setting: 1 forced, 0 not, -1 unreadable (traced).
int rc_place_forcestart(const char* grpname);

// Checks and actions owned by other components; the fallbacks (weak) answer as an
// unconfigured cluster would until those components provide them.
int rc_gmint_check_commerr(void);
int rc_gmint_checkgrp_anm(const char* grpname, const char* srvname, int skipattr, int skipchk,
                          int* failover);
int rc_gmint_checkgrp_site(const char* grpname, const char* cursrv);
int rc_gmint_getstrtnode_anm(MOX_GRP_INFO* info, int num, char* srvname);
int rc_gmint_getstrtnode_site(MOX_GRP_INFO* info, int num, int manual, char* srvname);
int rc_gmint_checksrv_byping(const char* srvname, int limit_seconds);
int rc_is_able_to_stop(const char* srvname, int* able);
int rc_is_able_to_survive(int* survive);
int rc_is_able_to_suspend(int* able);
// Whether the autonomic-failover list exists (it is built with the autonomic choice).
bool rc_anm_list_present(void);

// Fast heartbeat time-out of one server (the thread of the API request; frees `tharg`).
void* rc_grpmgr_srv_fast_hbtimeout(void* tharg);

#include <mutex>
// Guards the slots of the fast heartbeat time-out table.
extern std::mutex gapimtx_iofencing;
